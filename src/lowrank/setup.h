// Starting values of a low-rank fit from weights of the observations (a
// partition's 0/1 memberships, a k-means or random-subset start), without a
// p x p matrix: proportions, means and diag S_i from two accumulation
// passes; the eigen-based loadings from the top q eigenpairs of
// R_i = D^-1/2 S_i D^-1/2 found by a blocked subspace iteration whose
// products R_i V come from the weighted data (one pass per sweep); or random
// loadings.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lowrank/lowrank_model.h"
#include "numeric/random.h"

namespace torva::lowrank {

struct SetupOptions {
    bool random_loadings = false;  // else eigen-based
    // Under equal matrices: the set-up takes the pooled S (sum_i a_i S_i / n,
    // as the k-means and random starts pool theirs), or, with first_only,
    // the first component's S (as a stored partition start does on the
    // dense path).
    bool first_only = false;
    std::vector<double> floor;     // p floors of D (empty: none)
    std::vector<double> nu;        // g starting nu (options fixed, per_component, common)
    Rng* rng = nullptr;            // random loadings' generator
    int threads = 0;
    // The rows and weights when they are in memory (n x p, n x g): then a
    // component of few members takes its eigenpairs from their Gram matrix.
    // Null when the data live in chunks elsewhere (every product a pass).
    const double* x = nullptr;
    const double* w = nullptr;
};

// What the eigen set-up found: the sweeps of the subspace iteration (0 when
// the eigenpairs came from the members' Gram matrix) and whether its
// residuals met their tolerance (else the last sweep's vectors serve).
struct SetupReport {
    int sweeps = 0;
    bool converged = true;
};

// The starting model of `shape` (g, p, q, covariance and nu options set)
// from weights w (n x g) of the n observations x; its weights, means,
// loadings, d and nu are filled. Status 22 for a component without weight,
// 5 when a specific variance is not above 0 after the floors.
// setup_by_passes with every pass over x.
Outcome setup_from_weights(const Model& shape, const double* x, std::int64_t n, const double* w,
                           const SetupOptions& opt, Model& out, SetupReport* report = nullptr);

// What a pass of the set-up asks of the weighted observations: sums about
// `centres` (g x p), with k > 0 the products with y_jis = (x_j - c_i)' U_s
// (U sets x p x k, sets 1 when shared), with fourth the fourth powers of
// the deviations (the moment estimates of nu).
struct SetupPass {
    std::vector<double> centres;
    int k = 0;
    bool shared = false;
    std::vector<double> u;
    bool fourth = false;
};

// The sums of a pass over n observations with weights w (n x g), r = x - c_i:
//   count n; a(i) = sum w_ji (fixed blocks); r1, r2 (g x p) = sum w r, sum w r^2;
//   ry (g x p x k) = sum w r y (k > 0); fourth(i) = sum_j w_ji sum_k r^4 and
//   fourth_weight(i) = sum_j w_ji p (the sums in observation order; asked only).
struct SetupSums {
    int g = 0, p = 0, k = 0;
    std::int64_t count = 0;
    std::vector<double> a, r1, r2, ry, fourth, fourth_weight;
};

// The sums of `pass` over the n observations x (n x p) with weights w.
SetupSums setup_sums(int g, int p, const SetupPass& pass, const double* x, std::int64_t n, const double* w,
                     int threads);

// into += chunk, element by element; an empty `into` takes the chunk's
// shape. The caller's order of merging fixes the digits.
void merge(SetupSums& into, const SetupSums& chunk);

// A pass over all the observations: the merged sums of `pass`.
using SetupPassFn = std::function<SetupSums(const SetupPass&)>;

// The starting model of `shape` from passes over weighted observations
// wherever they are: a pass about 0 (proportions and means), one about the
// means (diag S; fourth powers for moment estimates of nu), and one per
// sweep of the eigen set-up (products S_i V). setup_from_weights is this
// with passes over the whole data in memory; a pass whose sums lack the
// fourth powers leaves moment-estimated nu at 30.
Outcome setup_by_passes(const Model& shape, const SetupOptions& opt, const SetupPassFn& pass, Model& out,
                        SetupReport* report = nullptr);

// The top q eigenpairs of `sets` symmetric p x p operators at once (one
// data pass serves every component), by subspace iteration with
// Rayleigh-Ritz steps on k = min(p, q + 8) columns: apply(V, k, Z) forms
// Z_s = A_s V_s for every s (V, Z: sets x p x k). With k = p the first
// Rayleigh-Ritz step is exact. values sets x q (descending), vectors
// sets x p x q (unit columns).
struct EigenSets {
    std::vector<double> values;
    std::vector<double> vectors;
};
using ApplyFn = std::function<void(const std::vector<double>& v, int k, std::vector<double>& z)>;
SetupReport top_eigenpairs(int sets, int p, int q, const ApplyFn& apply, EigenSets& out);

// The top q eigenpairs of Y'Y (Y: m x p rows) exactly, from the m x m Gram
// matrix Y Y' (O(m^2 p + m^3)): values (q, descending; 0 past the rank) and
// unit vectors (p x q, 0 past the rank). The same on any thread count.
SetupReport gram_eigenpairs(int p, int q, int m, const double* rows, int threads, double* values, double* vectors);

}  // namespace torva::lowrank
