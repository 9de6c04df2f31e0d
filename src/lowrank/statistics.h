// The passes of a low-rank fit over the observations. An E-step pass forms
// each observation's posteriors, t-weights and (x - mu_i)' gamma_i; an
// accumulation pass forms the weighted sums the update needs, p x k at a
// time per component. Both sum over observations in fixed blocks of 256
// (each block from zero in observation order, the blocks added in order), so
// no result depends on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "lowrank/lowrank_model.h"
#include "lowrank/woodbury.h"

namespace torva::lowrank {

// Sufficient statistics of a chunk of observations (see include/torva/passes.h):
// count, zero_density, log_likelihood (engine constants), tau_sum, weight =
// sum tau u, tlog = sum tau (log u - u) (g each), r1 = sum tau u r, r2diag =
// sum tau u r * r (g x p) and r2gamma = sum tau u r (r' gamma) (g x p x q),
// r = x - mu_i of the pass's model.
struct Statistics {
    int g = 0, p = 0, q = 0;
    std::int64_t count = 0, zero_density = 0;
    double log_likelihood = 0.0;
    std::vector<double> tau_sum, weight, tlog, r1, r2diag, r2gamma;
};

// Per-observation values of an E-step pass over n observations.
struct Posterior {
    std::vector<double> tau;  // n x g posterior probabilities
    std::vector<double> u;    // n x g t-weights (1 for normal components)
    std::vector<double> rg;   // n x g x q, (x - mu_i)' gamma_i
};

// Threads for a pass of `work` multiply-adds over n observations: `threads`
// when above 0 (at most one per block), else the engine's choice.
int pass_threads(int threads, double work, std::int64_t n);

// The E-step pass: posteriors (with_rg: and r' gamma) of the n observations
// x (n x p) under m, whose terms t were formed with the engine's constants,
// and the scalar statistics (count, zero_density, log_likelihood, tau_sum,
// weight, tlog) into s.
void estep_pass(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, bool with_rg, int threads,
                Statistics& s, Posterior& post);

// Weighted sums about the means mu (g x p) of the n observations x:
//   r1(i, k) += sum_j c_ji r_jk, r2diag(i, k) += sum_j c_ji r_jk^2,
//   r2y(i, k, l) += sum_j c_ji r_jk y_jil,   r = x_j - mu_i,
// c n x g, y n x g x k (k may be 0: no r2y). Arrays are overwritten
// (g x p, g x p, g x p x k). Parallel over the variables: each variable's
// sums keep the fixed blocks' order.
void accumulate(int g, int p, const double* mu, const double* x, std::int64_t n, const double* c, const double* y,
                int k, int threads, std::vector<double>& r1, std::vector<double>& r2diag, std::vector<double>& r2y);

// y_jil = (x_j - mu_i)' V_i for V g x p x k (one p x k matrix for every
// component when shared): n x g x k.
void project(int g, int p, const double* mu, const double* x, std::int64_t n, const double* v, bool shared, int k,
             int threads, std::vector<double>& y);

// The statistics of a chunk: an E-step pass, then the accumulation with c =
// tau u and y = r' gamma. post keeps the chunk's posteriors.
void chunk_statistics(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, int threads,
                      Statistics& s, Posterior& post);

// into += chunk, element by element; an empty `into` (no arrays) takes the
// chunk's shape.
void merge(Statistics& into, const Statistics& chunk);

}  // namespace torva::lowrank
