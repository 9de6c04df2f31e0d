#include "engine/tfree.h"

namespace torva {

void tfree(State&, int, int, int, std::span<const double>) {}
int teq(void*, int, const double*, double*, int) { return 0; }
int teq0(void*, int, const double*, double*, int) { return 0; }
double digama(double, int& ifault) { ifault = 0; return 0.0; }

}  // namespace torva
