// What the factor-analyser routines read of a fit, as spans into the
// caller's model arrays: the sizes, the covariance option, the component
// proportions, the sample covariance matrices and the generator of the
// random loadings.
#pragma once

#include <cstddef>
#include <span>

#include "numeric/packed.h"
#include "numeric/random.h"

namespace torva {

struct FactorProblem {
    int natt = 0;   // p, variables
    int nattq = 0;  // q, factors
    int ncov = 2;   // 1 equal covariance matrices, 2 unrestricted
    std::span<const double> t;  // proportions of the components
    // Sample covariance matrices, G x p(p+1)/2; under equal matrices the
    // random set-up copies row 0 over the others.
    std::span<double> xvar;
    Rng* rng = nullptr;  // the random loadings' generator
    // p floors under every specific variance a set-up or step forms (empty:
    // none), and whether log|Sigma| is formed as sum log D + log|M| (M = I +
    // B' D^-1 B) rather than through Sigma^-1.
    std::span<const double> d_floor = {};
    bool stable_logdet = false;

    std::size_t pp() const { return packed_size(natt); }
};

// The factor-analyser arrays of one fit of g components, as spans into the
// caller's storage: Sigma^-1 (g x p(p+1)/2), log|Sigma| (g), the specific
// variances D (g x p), the loadings B (g x p x q) and Sigma^-1 B (g x p x q;
// a step's only, empty for a set-up).
struct FactorFit {
    int g = 0;
    std::span<double> xvinv, xlogdet, xd, xb, xbeta = {};
};

}  // namespace torva
