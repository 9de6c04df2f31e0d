// M-step: t-weights u, degrees of freedom (estimated options), mixing
// proportions t, means xmu and sample covariance matrices xvar (pooled with
// divisor n under ncov 1) from the posterior probabilities tau (n x g).
// mstep sets ier to 0 first; 22 when a component receives no weight.
// a and b are work vectors of g reals: a_i = sum tau, b_i = sum tau u.
#pragma once

#include <span>

#include "driver/run_settings.h"
#include "engine/model_state.h"

namespace torva {

void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts& faopts, int& ier, std::span<double> a, std::span<double> b);
void calc_t(State& s, int g, std::span<const double> tau, std::span<double> a,
            std::span<double> b, std::span<const double> xmahal, int& ier);
void calc_xmu(State& s, int g, std::span<const double> tau, std::span<const double> b);
void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a);

}  // namespace torva
