#include "numeric/packed_determinant.h"

namespace torva {

void gdet(State&, int, std::span<double>, std::span<double>, int& ier) { ier = 0; }
void gdet1(State&, int, std::span<double>, std::span<double>, int& ier) { ier = 0; }
void gdet2(State&, int, std::span<double>, std::span<double>, int& ier) { ier = 0; }
void gdetq(const double*, int, double*, double& det, int& ier, double*) { det = 1; ier = 0; }

}  // namespace torva
