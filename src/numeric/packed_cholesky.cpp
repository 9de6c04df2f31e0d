#include "numeric/packed_cholesky.h"

namespace torva {

void chola(const double*, int, double*, int& nullity, int& ier, double&, double*, double) { nullity = 0; ier = 0; }
void cholaq(const double*, int, double*, int& nullity, int& ier, double&, double*, double) { nullity = 0; ier = 0; }

}  // namespace torva
