#include "numeric/packed_inverse.h"

namespace torva {

void syminv(const double*, int, double*, double*, int& nullity, int& ier, double&, double& logdet, double, bool& nonpositive) { nullity = 0; ier = 0; logdet = 0; nonpositive = false; }
void syminvq(const double*, int, double*, double*, int& nullity, int& ier, double&, double& det, double) { nullity = 0; ier = 0; det = 1; }

}  // namespace torva
