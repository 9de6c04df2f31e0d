// M-step: t-weights u, degrees of freedom (estimated options), mixing
// proportions t, means xmu and sample covariance matrices xvar (pooled with
// divisor n under ncov 1) from the posterior probabilities tau (n x g).
// mstep sets ier to 0 first; 22 when a component receives no weight.
// a and b are work vectors of g reals: a_i = sum tau, b_i = sum tau u.
#pragma once

#include <cstddef>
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

// The same with a caller-owned work vector of at least mstep_work_size(p)
// reals, so that an EM iteration allocates nothing.
void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts& faopts, int& ier, std::span<double> a, std::span<double> b,
           std::span<double> work);
void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a,
               std::span<double> work);

// Observations per block of the covariance accumulation.
constexpr int kXvarBlock = 4;
inline std::size_t mstep_work_size(int p) {
    return 2 * static_cast<std::size_t>(kXvarBlock) * static_cast<std::size_t>(p);
}

}  // namespace torva
