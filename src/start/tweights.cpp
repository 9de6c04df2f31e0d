#include "start/tweights.h"

namespace torva {

void updatexuu(State& s, int g, std::span<const double> mu, std::span<const double> var, std::span<const double> w) { tmom(s, g, mu, var, w); }
void tmom(State&, int, std::span<const double>, std::span<const double>, std::span<const double>) {}

}  // namespace torva
