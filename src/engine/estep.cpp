#include "engine/estep.h"

namespace torva {

void estep(State&, int, std::span<const double>, std::span<const double>, std::span<double>, std::span<double>, double& loglik, int&) { loglik = 0; }
void estep_normal(State&, int, std::span<const double>, std::span<const double>, std::span<double>, double& loglik, int&) { loglik = 0; }
void estep_t_dist(State&, int, std::span<const double>, std::span<const double>, std::span<double>, std::span<double>, double& loglik, int&) { loglik = 0; }
double gammln(double) { return 0.0; }

}  // namespace torva
