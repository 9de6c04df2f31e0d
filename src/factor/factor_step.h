// Factor-analyser conditional-maximisation step: new loadings xb and specific
// variances xd from the sample covariance matrices in xvar, starting from the
// current B, D and xvinv; then new xvinv and xlogdet. xbeta (g x p x q)
// receives Sigma^-1 B of the entry parameters. ier 0, or the positive code of
// gdetq after its console line. fsamspeqcov works on component 0 and copies.
#pragma once

#include <span>
#include <vector>

#include "driver/run_settings.h"
#include "engine/model_state.h"

namespace torva {

// Work storage of the factor routines, sized once per fit so that no
// iteration allocates.
struct FactorWork {
    std::vector<double> pq1, pq2;      // p x q
    std::vector<double> pvec;          // p
    std::vector<double> qq1, qq2, qq3; // packed q x q
    std::vector<double> qwork;         // 2q
    void size(int p, int q);
};

void fsamsp(State& s, int g, std::span<double> xvinv, std::span<double> xd, std::span<double> xb,
            std::span<double> xbeta, std::span<double> xlogdet, const Faopts& faopts, int& ier,
            FactorWork& work);
void fsamspeqcov(State& s, int g, std::span<double> xvinv, std::span<double> xd,
                 std::span<double> xb, std::span<double> xbeta, std::span<double> xlogdet,
                 const Faopts& faopts, int& ier, FactorWork& work);

}  // namespace torva
