// E-step: posterior probabilities tau (n x g, tau[j * g + i]) and the
// log-likelihood of the current parameters, densities combined on the log
// scale; returns false when nothing was done (writes no lines). ier is not
// reset: 2 a determinant evaluates to zero (nothing done),
// -53 a t degree of freedom capped at 300, -111 an observation with zero
// density under every component. xmahal (n x g) is filled for t components.
// The observations are shared among the OpenMP threads in blocks; each
// observation's numbers are computed in the same order whatever the thread
// count, and the log-likelihood is summed block by block (block_sums.h), so
// the results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/model_state.h"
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

bool estep(const Data& data, Model& model, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier);
void estep_normal(const Data& data, Model& model, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau, double& loglik,
                  int& ier);
// The same with caller-owned work storage (sized for at least n, g and p).
bool estep(const Data& data, Model& model, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier,
           EstepWork& work);
void estep_normal(const Data& data, Model& model, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau, double& loglik,
                  int& ier, EstepWork& work);
void estep_t_dist(const Data& data, Model& model, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau,
                  std::span<double> xmahal, double& loglik, int& ier, EstepWork& work);

// log Gamma(x) for x > 0 by the six-term series with single-precision coefficients.
double gammln(double x);

}  // namespace torva
