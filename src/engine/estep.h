// E-step: posterior probabilities tau (n x g, tau[j * g + i]) and the
// log-likelihood of the current parameters, densities combined on the log
// scale. Returns its status: ok; not_positive_definite (2) a determinant
// evaluates to zero (nothing done, the output untouched); nu_capped (-53) a
// t degree of freedom capped at 300; zero_density (-111) an observation
// with zero density under every component (over -53). xmahal (n x g) is
// filled for t components.
// The observations are shared among the OpenMP threads in blocks; each
// observation's numbers are computed in the same order whatever the thread
// count, and the log-likelihood is summed block by block (block_sums.h), so
// the results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/model_state.h"
#include "numeric/status.h"
#include "parallel/block_sums.h"
#include "parallel/team.h"

namespace torva {

// Observations whose distances the E-step forms side by side.
constexpr int kEstepBlock = 16;
static_assert(kSumBlock % kEstepBlock == 0, "a sum block is a whole number of E-step blocks");

struct MstepWork;

// Work storage of one E-step. Per thread: the log densities of kEstepBlock
// observations (kEstepBlock x g), their data and deviations from a mean
// (p x kEstepBlock each, observation fastest). Shared: g per-component
// constants, the g log proportions, and the block sums: the log-likelihood,
// the count of observations with zero density under every component and,
// when `sums` is set, the M-step's sums (see mstep_sums_width).
// The EM driver sizes it once per fit (for the thread count of fit_threads, under the
// fit's Execution);
// the overloads without it allocate one per call.
// When `sums` is set, the E-step also forms, block by block as the posterior
// probabilities of each block are ready, the weights and the sums over the
// observations of the M-step that follows (see mstep_sums_add), so that the
// M-step does not read the data for them again.
struct EstepWork {
    int nthreads = 1;
    MstepWork* sums = nullptr;
    std::size_t stride = 0;            // doubles per thread in blk
    std::vector<double> blk;           // nthreads x stride
    std::vector<double> c;             // g
    std::vector<double> lt;            // g
    BlockSums bs;                      // 2 + the M-step's sums, per block
    void size(int n, int g, int p, const Execution& ex);  // for fit_threads(n, g, p, ex)
};

// What an E-step reads beside the model: Sigma^-1 (g x p(p+1)/2) and
// log|Sigma| (g) of its g components.
struct Inverses {
    int g = 0;
    std::span<const double> xvinv, xlogdet;
};

// What it fills: tau and xmahal (n x g each; xmahal for t components only,
// may be empty for normal ones) and the log-likelihood.
struct Posteriors {
    std::span<double> tau, xmahal;
    double loglik = 0.0;
};

Status estep(const Data& data, Model& model, const Inverses& in, Posteriors& out);
// The normal family's E-step alone (no determinant test).
Status estep_normal(const Data& data, Model& model, const Inverses& in, Posteriors& out);
// The same with caller-owned work storage (sized for at least n, g and p).
Status estep(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work);
Status estep_normal(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work);
Status estep_t_dist(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work);

// log Gamma(x) for x > 0 by the six-term series with single-precision coefficients.
double gammln(double x);

}  // namespace torva
