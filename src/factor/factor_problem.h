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

}  // namespace torva
