// M-step: t-weights u, degrees of freedom (estimated options), mixing
// proportions t, means xmu and sample covariance matrices xvar (pooled with
// divisor n under ncov 1) from the posterior probabilities tau (n x g).
// mstep returns ok, or empty_component (22) when a component receives no
// weight (work.failure); an E-step's warnings are not carried past it.
// a and b are work vectors of g reals: a_i = sum tau, b_i = sum tau u.
// The sums over the observations run on the OpenMP threads in fixed blocks
// (block_sums.h): each block's partial sums in observation order, the
// blocks added in block order, so the results do not depend on the number
// of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "parallel/block_sums.h"
#include "engine/model_state.h"
#include "numeric/status.h"
#include "factor/factor_options.h"

namespace torva {

// Work storage of the mean and covariance sums. The entries are grouped in
// tiles that one thread takes over a run of observations while they are
// held in registers: a mean tile is up to sixteen variables of one
// component, a covariance tile up to four packed rows by up to eight
// columns of one component. The block sums of a_i, b_i and the means have
// mstep_sums_width(g, p) doubles per block, component i's at i (p + 2): a_i,
// b_i, then the p mean sums; those of the covariance tiles the tiles'
// accumulators one after the other. Each thread keeps the deviations of the
// observations it is working on in its part of `dev`.
// The EM driver sizes it once per fit (for the thread count of fit_threads, under the
// fit's Execution);
// the overloads without it allocate one per call.
struct MstepTile {
    int i = 0;            // component
    int k0 = 0;           // first variable (mean) or packed row (covariance)
    int rows = 0;         // variables (mean) or packed rows (covariance)
    int l0 = 0;           // first column (covariance)
    int vecs = 0;         // groups of four columns (covariance)
    std::size_t acc = 0;  // offset of its accumulators in a block's sums
};

struct MstepWork {
    int nthreads = 1;
    StepFailure failure;              // the empty component of a step that ended with 22
    std::vector<MstepTile> mu_tiles, var_tiles;
    std::vector<int> var_first;       // g + 1: component i's tiles are [first[i], first[i+1])
    BlockSums mean_sums;              // a_i, b_i and the mean sums
    BlockSums var_sums;               // the covariance tiles
    std::vector<double> formed;       // the sums formed by the E-step (mean_sums' layout)
    bool sums_ready = false;          // the E-step has formed weights, a, b, mean sums
    std::size_t stride = 0;           // p rounded up to a multiple of four
    std::size_t dev_share = 0;        // doubles per thread in dev
    std::vector<double> dev;
    void size(int n, int g, int p, const Execution& ex);  // for fit_threads(n, g, p, ex)
};

// What an M-step of g components reads: the posterior probabilities tau and,
// for t components, the distances xmahal (n x g each) of the E-step before.
struct MstepInput {
    int g = 0;
    std::span<const double> tau, xmahal;
};

Status mstep(const Data& data, Model& model, const MstepInput& in, std::span<double> a, std::span<double> b);

// The same with caller-owned work storage (sized for these n, g and p), so
// that an EM iteration allocates nothing.
Status mstep(const Data& data, Model& model, const MstepInput& in, std::span<double> a, std::span<double> b,
             MstepWork& work);
void calc_xvar(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
               MstepWork& work);

// The weights, a, b and the mean sums of the M-step, formed by the E-step as
// it goes (EstepWork::sums): mstep_sums_start before the E-step's loop, then
// mstep_sums_add for each block of observations j0..j0+nb-1 once its
// posterior probabilities are formed, adding its partial sums into `part`
// (mstep_sums_width(g, p) doubles, zero on entry); mstep_sums_ready with
// the totals after the loop. The next mstep with this work storage then
// uses them instead of summing again; the results are the same.
std::size_t mstep_sums_width(int g, int p);
void mstep_sums_start(MstepWork& work);
// Observations j0..j0+nb-1 and the partial sums they add to.
struct ObservationBlock {
    int j0 = 0;
    int nb = 0;
    double* part = nullptr;
};
void mstep_sums_add(const Data& data, Model& model, const MstepInput& in, ObservationBlock block, MstepWork& work);
void mstep_sums_ready(MstepWork& work, const double* total);

}  // namespace torva
