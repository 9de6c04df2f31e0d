// Log-densities of observations under a mixture of factor analyzers (formed
// by src/lowrank/woodbury.h, the one place of the formula), formed
// from its loadings and specific variances alone (no p x p matrix): with
// W = D^-1 B and M = I + B' W, (x - mu)' Sigma^-1 (x - mu) = ||D^-1/2 (x - mu)||^2
// - ||L^-1 W' (x - mu)||^2 (M = L L') and log|Sigma| = sum log D + log|M|, in
// double-precision constants throughout.
#pragma once

#include <span>
#include <vector>

#include "torva/torva.h"

namespace torva {

// The mixture's log-density and posterior probabilities of each of n
// observations x (n x p, observation-major, on the model's own scale).
// posteriors may be empty (not wanted). Returns false when a component's
// D is not positive or M cannot be factored.
struct MixtureDensity {
    std::vector<double> log_density;  // n
    std::vector<double> posteriors;   // n x g, when asked
    double log_likelihood = 0.0;      // sum of log_density, in observation order
};
bool mixture_density(const Mixture& m, std::span<const double> x, int n, bool with_posteriors,
                     MixtureDensity& out);

}  // namespace torva
