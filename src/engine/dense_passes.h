// The dense path's EM iteration as passes of statistics, the idea of
// include/torva/passes.h (whose low-rank path is in src/lowrank) over the
// dense model: p x p covariance matrices, inverted whole. One iteration is
//
//   moments_pass   the E-step (posteriors tau, log-likelihood terms,
//                  t-weights u) and, for each block of observations, its
//                  DenseStatistics: counts, sum tau, sum tau u, sum tau u x;
//   update_moments proportions, nu and means from the merged statistics;
//   scatter_pass   for each block its ScatterStatistics: the packed
//                  cross-products sum (tau u / a_i) (x - mu_i)(x - mu_i)'
//                  about the new means;
//   update_covariances  the covariance matrices from the merged scatter;
//   factor_update  the factor-analyser step(s) of B and D from them (after
//                  the stopping test, as em has it).
//
// Every pass takes the observations in fixed blocks of kSumBlock (256); a
// block's statistics are formed from zero in observation order, and
// block_sums merges them into the totals with `merge`, in block order, as
// they complete. Neither depends on the thread count, so neither does any
// result. (The low-rank path forms its cross-products about the pass's own
// means in the same pass and corrects them; the dense path's are about the
// new means, a second pass, which keeps the dialogue's digits.)
#pragma once

#include <cstddef>
#include <span>

#include "engine/estep.h"
#include "engine/model_state.h"
#include "engine/mstep.h"
#include "factor/factor_options.h"
#include "factor/factor_problem.h"
#include "factor/factor_step.h"
#include "numeric/status.h"
#include "parallel/block_sums.h"

namespace torva {

// The statistics of the moments pass over one block range, or their merged
// totals: a view of the block sums' numbers. values[0] the log-likelihood
// terms, values[1] the observations with zero density under every
// component; then, when the pass formed the moments (width(g, p) numbers),
// for each component i at 2 + i (p + 2): a_i = sum tau, b_i = sum tau u
// (not summed for normal components, whose b_i is a_i), and the p sums
// tau u x (the M-step's layout, mstep_sums_width).
struct DenseStatistics {
    int g = 0, p = 0;
    std::span<double> values;

    static std::size_t width(int g, int p) { return 2 + mstep_sums_width(g, p); }
    double loglik() const { return values[0]; }
    double zero_density() const { return values[1]; }
    // The moments in the M-step's layout (g (p + 2) numbers).
    const double* moments() const { return values.data() + 2; }
};

// The statistics of the scatter pass over one block range, or their merged
// totals: the accumulators of the covariance tiles of MstepWork, one after
// the other (MstepTile::acc).
struct ScatterStatistics {
    int g = 0;
    std::span<double> values;
};

// into += block, number by number in order (four at a time, each its own
// addition): the fold with which block_sums merges the blocks of a pass.
inline void merge(std::span<double> into, std::span<const double> block) {
    AddAll{into.size()}(into.data(), block.data());
}
inline void merge(DenseStatistics& into, const DenseStatistics& block) { merge(into.values, block.values); }
inline void merge(ScatterStatistics& into, const ScatterStatistics& block) { merge(into.values, block.values); }

// The work storage of the passes: the E-step's and the M-step's.
struct DensePassWork {
    EstepWork& estep;
    MstepWork& mstep;
};

// What a moments pass ends with: the E-step's status (as estep's: ok,
// not_positive_definite with nothing formed, nu_capped, zero_density) and
// the merged statistics (a view of work.estep's totals, valid until the
// next pass; empty after not_positive_definite).
struct MomentsPass {
    Status status = Status::ok;
    DenseStatistics totals;
};

// The moments pass: tau and xmahal into `out` (with its log-likelihood), the
// t-weights into model.u, and the merged statistics with the moments.
MomentsPass moments_pass(const Data& data, Model& model, const Inverses& in, Posteriors& out, DensePassWork work);

// The sums a and b of the update (g each): a_i = sum tau, b_i = sum tau u.
struct WeightSums {
    std::span<double> a, b;
};

// Proportions t = a / n, nu (the estimated options, from the pass's
// weights) and the means sum tau u x / b from the merged moments; a and b
// receive their sums. Returns ok, or empty_component (22) with
// work.failure when a component has no weight.
Status update_moments(const Data& data, Model& model, const MstepInput& in, const DenseStatistics& totals,
                      WeightSums ab, MstepWork& work);

// The scatter pass about the model's (new) means, each deviation scaled by
// tau u / a_i; returns the merged statistics (a view of work's totals,
// valid until the next scatter pass).
ScatterStatistics scatter_pass(const Data& data, const Model& model, const MstepInput& in, std::span<const double> a,
                               MstepWork& work);

// The covariance matrices xvar from the merged scatter (rows beyond g 0;
// under ncov 1 pooled with weights a_i and divisor n, every row the same).
void update_covariances(const Data& data, Model& model, const ScatterStatistics& totals, std::span<const double> a,
                        const MstepWork& work);

// One factor-analyser step of B and D (and Sigma^-1, log|Sigma|) from the
// covariance matrices, for the problem's form (fsamsp, or fsamspeqcov
// under ncov 1). Returns ok, or the step's code with work.outcome.failure.
Status factor_update(const FactorProblem& fp, const FactorFit& ff, const Faopts& faopts, FactorWork& work);

}  // namespace torva
