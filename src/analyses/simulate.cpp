#include "analyses/simulate.h"

namespace torva {

void makesample(State&, int, std::span<const double>, std::span<const double>, std::span<double>) {}
void rannt(State&, int, std::span<int>, int& status) { status = 0; }
void mvng(State&, int, int, std::span<double>, std::span<const double>, std::span<const double>, std::span<int>, std::span<const int>) {}
void mvnorm(State&, int, int, int, std::span<const double>, std::span<const double>, std::span<double>) {}

}  // namespace torva
