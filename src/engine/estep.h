// E-step: posterior probabilities tau (n x g, tau[j * g + i]) and the
// log-likelihood of the current parameters, densities combined on the log
// scale. ier is not reset: 2 a determinant evaluates to zero (nothing done),
// -53 a t degree of freedom capped at 300, -111 an observation with zero
// density under every component. xmahal (n x g) is filled for t components.
#pragma once

#include <span>

#include "engine/model_state.h"

namespace torva {

void estep(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier);
void estep_normal(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau, double& loglik,
                  int& ier);
void estep_t_dist(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau,
                  std::span<double> xmahal, double& loglik, int& ier);

// log Gamma(x) for x > 0 by the six-term series with single-precision coefficients.
double gammln(double x);

}  // namespace torva
