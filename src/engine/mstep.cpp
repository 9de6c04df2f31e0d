#include "engine/mstep.h"

namespace torva {

void mstep(State&, int, std::span<const double>, std::span<const double>, const Faopts&, int& ier, std::span<double>, std::span<double>) { ier = 0; }
void calc_t(State&, int, std::span<const double>, std::span<double>, std::span<double>, std::span<const double>, int& ier) { ier = 0; }
void calc_xmu(State&, int, std::span<const double>, std::span<const double>) {}
void calc_xvar(State&, int, std::span<const double>, std::span<const double>) {}

}  // namespace torva
