// The update of a low-rank fit from the merged statistics of a pass:
// proportions, means and degrees of freedom (the dense M-step's), then one
// factor-analyser step of B and D from S gamma and diag S, which the
// statistics give without S itself:
//   delta_i = r1_i / b_i (b_i = sum tau u), mu_i' = mu_i + delta_i,
//   a_i S_i gamma = r2gamma_i - b_i delta_i (delta_i' gamma_i),
//   a_i diag S_i = r2diag_i - b_i delta_i * delta_i   (a_i = sum tau),
// under equal matrices S = sum_i a_i S_i / n. The factor step is the dense
// path's: theta = gamma' S gamma + I - B' gamma, B' = S gamma theta^-1,
// D' = diag S - rows of (S gamma) . B'; a common D is the proportions'
// weighted mean of the components' D; then the floors.
#pragma once

#include <vector>

#include "lowrank/lowrank_model.h"
#include "lowrank/statistics.h"
#include "lowrank/woodbury.h"

namespace torva::lowrank {

struct UpdateRules {
    std::vector<double> floor;  // p floors under every specific variance (empty: none)
    bool factor_step = true;    // false: B and D kept
};

// The model after the pass that read `m` (whose terms are t) gave `s`:
// into `out`. Status 22 for a component without weight, 5 when theta is not
// positive definite.
Outcome update(const Model& m, const MixtureTerms& t, const Statistics& s, const UpdateRules& rules, Model& out);

// What the factor-analyser step of one covariance matrix reads: B (p x q),
// gamma = Sigma^-1 B (p x q), sg = S gamma (p x q) and diag S (p).
struct FactorInput {
    int p = 0, q = 0;
    const double* b = nullptr;
    const double* gamma = nullptr;
    const double* sg = nullptr;
    const double* sdiag = nullptr;
};

// The factor-analyser step alone: the new B (p x q) into bnew and D (p) into
// dnew. Status 5 when theta is not positive definite.
Outcome factor_step(const FactorInput& in, double* bnew, double* dnew);

}  // namespace torva::lowrank
