#include "start/random_start.h"

namespace torva {

void randcon(State& s, int g, std::span<double> mu, std::span<double> var, std::span<double> tp, std::span<double> tau, double psub) { randstd(s, g, mu, var, tp, tau, psub); }
void randstd(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, double) {}
long long subsample_draws(int, double) { return 0; }

}  // namespace torva
