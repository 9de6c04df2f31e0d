// Factor-analyser conditional-maximisation step: new loadings xb and specific
// variances xd from the sample covariance matrices in xvar, starting from the
// current B, D and xvinv; then new xvinv and xlogdet (the arrays of f).
// f.xbeta receives Sigma^-1 B of the entry parameters. Returns ok, or the
// code of gdetq (positive: the step failed); the step's notes and failure are
// in work.outcome. fsamspeqcov works on component 0 and copies.
#pragma once

#include <span>
#include <vector>

#include "factor/factor_options.h"
#include "factor/factor_problem.h"
#include "numeric/status.h"

namespace torva {

// Work storage of the factor routines, sized once per fit so that no
// iteration allocates. fsamsp sizes it itself on a first call with a
// work area of the wrong size.
struct FactorWork {
    std::vector<double> pq1, pq2;  // p x q
    std::vector<double> qq1, qq2;  // packed q x q
    std::vector<double> qwork;     // 2q, for gdetq
    StepOutcome outcome;           // the notes of the last step and what ended it
    bool stable_logdet = false;    // fsasigma: log|Sigma| = sum log D + log|M|
    void size(int p, int q);
    bool fits(int p, int q) const;
};

Status fsamsp(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, FactorWork& work);
Status fsamspeqcov(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, FactorWork& work);

// Kernels shared with the initial factor setup.

// The factors of Sigma = B B' + D of components i0..i1-1: D (g x p) and B
// (g x p x q), read only.
struct SigmaFactors {
    int i0 = 0, i1 = 0;
    std::span<const double> xd, xb;
};

// Sigma^-1 (row i of xvinv) and log|Sigma| (xlogdet[i]) of those components,
// by the Woodbury identity so that only q x q matrices are inverted; its
// notes are added to work.outcome. Returns ok, or the gdetq code (positive
// with work.outcome.failure sigma_inverse: components from i on keep their
// xvinv row and xlogdet; also singular (5) when a specific variance of
// component i is zero or negative; or sigma_determinant: row i of xvinv
// written, xlogdet[i] not).
Status fsasigma(int p, int q, const SigmaFactors& f, std::span<double> xlogdet, std::span<double> xvinv,
                FactorWork& work);

// D_ik = max(D_ik, floor_k) for components 0..ncomp-1; nothing for an empty floor.
void floor_specific(int p, int ncomp, std::span<const double> floor, std::span<double> xd);

// Common specific variances: w_k = sum over the g components of D_ik pi_i, in
// component order, then D_ik = w_k for the components 0..ncomp-1. With
// ncomp 1 (one D shared by all components) every term uses D_0k.
void fsapool(int p, int g, int ncomp, std::span<const double> t, std::span<double> xd);

}  // namespace torva
