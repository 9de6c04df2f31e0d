#include "factor/factor_setup.h"

namespace torva {

void fsaset2(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, const Faopts&, double, int& ier, int) { ier = 0; }
void fsaset2eqcov(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, const Faopts&, double, int& ier, int) { ier = 0; }

}  // namespace torva
