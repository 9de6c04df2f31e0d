// One EM fit of g components from the starting values in the model arrays
// and in xb, xd: initial factor setup, then E-step, M-step, log-likelihood
// line, convergence test and factor step until convergence or itmax; a final
// E-step; results to the result script and the report when wres > 0.
// ier: 0, a warning (< 0) or the positive code that ended the fit. On an
// early return loglik is a quiet NaN.
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "factor/factor_options.h"

namespace torva {

void em(State& s, int g, double& loglik, double tol, int itmax, int iprog, const Faopts& faopts,
        std::vector<double>& xb, std::vector<double>& xd, double wres, double fsflag, int& ier,
        int iresamp);

// Convergence test after iteration `iter` (counted from 1; llh[k - 1] holds
// iteration k): 1 stop, 0 go on. Writes the non-convergence note at itmax.
int xit(int iter, int itmax, double tol, std::span<const double> llh);
// Whether the tolerance part of that test holds after iteration `iter`.
bool converged(int iter, double tol, std::span<const double> llh);

}  // namespace torva
