// Random-start partition of g components: the full scheme (psub exactly 100,
// one draw per observation) or the subsample scheme (trunc(nind psub / 100)
// draws of an observation and a component, from rng). Fills proportions tp (g), means
// mu (g x p), packed covariances var (g x p(p+1)/2, divisor n(k), pooled
// under ncov 1; formed about provisional means) and the 0/1 membership tau
// (n x g). No status.
#pragma once

#include <span>

#include "engine/model_state.h"

namespace torva {

// Where a start of g components goes: means g x p, packed covariances,
// proportions g and the 0/1 membership tau (n x g).
struct StartArrays {
    std::span<double> mu, var, tp, tau;
};

void randstd(const Data& data, int ncov, Rng& rng, int g, const StartArrays& out, double psub);

// Provisional means of the variables, about which the random starts form
// their sums: each column's mean rounded to a multiple of a power of two
// above the column's range (the value itself for a constant column). For
// data lying around 0 within their range this is 0, and the sums are those
// of the raw values; far from 0 the deviations from it are exact.
void provisional_means(const Data& data, std::span<double> c);

// Number of draws of the subsample scheme, nind * (psub / 100) truncated,
// formed in extended precision so that exact products come out whole.
long long subsample_draws(int nind, double psub);

// Uniforms one random start draws: one per observation for the full
// partition, two per draw of the subsample scheme.
long long random_start_draws(int nind, double psub);

// Random start of the library's scheme: for each component a random subset
// of subset_size(p, q) observations (distinct when n >= twice that; drawn
// from rng), its mean, and its cross-products (divisor m) pooled with p + 1
// observations' worth of the variables' variances over g^(2/p), so the
// matrix is positive definite; equal proportions; tau 1 for the members.
// Pooled (averaged) under ncov 1.
void subset_start(const Data& data, int ncov, Rng& rng, int g, int q, const StartArrays& out);

// Observations per component of subset_start: max(p + 1, 2q + 2), the
// fewest whose mean and scatter carry p dimensions and q factors.
int subset_size(int p, int q);

}  // namespace torva
