// Initial factor setup of one fit. When fsflag is exactly 1.0 the loadings xb
// (g x p x q) and specific variances xd (g x p) are derived from the component
// covariance matrices in xvar, by the random method (faopts[2] == 1) or the
// eigen-based one; then, always, xvinv (g x p(p+1)/2) and xlogdet (g) are
// formed for Sigma = B B' + D with the Woodbury identity. Returns ok, or the
// code of gdet / gdetq (singular, 5, also for a specific variance of zero or
// less, as a variable without variance in a component gives; its eigen-based
// loadings stay 0). out receives the lines to report (the loadings method,
// the eigenvalues, notes of singular q x q matrices) and the failure. fsaset2eqcov does the same on component 0 and copies the
// result into every component.
#pragma once

#include <span>

#include "factor/factor_options.h"
#include "factor/factor_problem.h"
#include "numeric/status.h"

namespace torva {

// The switches of a set-up: fsflag exactly 1.0 derives B and D; iresamp 1
// (a bootstrap's simulation fit) leaves the method line out.
struct SetupSwitches {
    double fsflag = 1.0;
    int iresamp = 0;
};

Status fsaset2(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, const SetupSwitches& sw,
               StepOutcome& out);
Status fsaset2eqcov(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, const SetupSwitches& sw,
                    StepOutcome& out);

}  // namespace torva
