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

// The observations of a pass: n rows of x (n x p), on up to `threads`
// threads (0: the engine's choice; results identical on any count).
struct Rows {
    const double* x = nullptr;
    std::int64_t n = 0;
    int threads = 0;
};

// The E-step pass: posteriors (with_rg: and r' gamma) of the rows under m,
// whose terms t were formed with the engine's constants, and the scalar
// statistics (count, zero_density, log_likelihood, tau_sum, weight, tlog).
void estep_pass(const Model& m, const MixtureTerms& t, const Rows& rows, bool with_rg, Statistics& s,
                Posterior& post);

// Rows about g means: r_j = x_j - mu_i for mu g x p.
struct Centred {
    Rows rows;
    int g = 0, p = 0;
    const double* mu = nullptr;
};

// What weights an accumulation: c n x g, and y n x g x k (k may be 0 and y
// null: no r2y).
struct Weighting {
    const double* c = nullptr;
    const double* y = nullptr;
    int k = 0;
};

// The sums of an accumulation (g x p, g x p, g x p x k).
struct WeightedSums {
    std::vector<double> r1, r2diag, r2y;
};

// Weighted sums about the means, overwriting out:
//   r1(i, k) = sum_j c_ji r_jk, r2diag(i, k) = sum_j c_ji r_jk^2,
//   r2y(i, k, l) = sum_j c_ji r_jk y_jil.
// Parallel over the variables: each variable's sums keep the fixed blocks' order.
void accumulate(const Centred& a, const Weighting& w, WeightedSums& out);

// g matrices V_i (p x k; one for every component when shared).
struct Projection {
    const double* v = nullptr;
    bool shared = false;
    int k = 0;
};

// y_jil = (x_j - mu_i)' V_i: n x g x k, overwriting y.
void project(const Centred& a, const Projection& v, std::vector<double>& y);

// The same for the observations j with weight w_ji != 0 (w n x g) only,
// zero elsewhere (the accumulation passes skip those): each sum over the
// variables in order, as the plain loop forms it (the columns of V side by
// side in vectors, four observations at a time).
void project_members(const Centred& a, const double* w, const Projection& v, std::vector<double>& y);

// The statistics of a chunk: an E-step pass, then the accumulation with c =
// tau u and y = r' gamma. post keeps the chunk's posteriors.
void chunk_statistics(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, int threads,
                      Statistics& s, Posterior& post);

// into += chunk, element by element; an empty `into` (no arrays) takes the
// chunk's shape.
void merge(Statistics& into, const Statistics& chunk);

}  // namespace torva::lowrank
