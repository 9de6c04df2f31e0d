#include "factor/eigen.h"

namespace torva {

void tdiag(int, const double*, double*, double*, double*, int& fail) { fail = 0; }
void lrvt(int, double*, double*, double*, int& fail) { fail = 0; }

}  // namespace torva
