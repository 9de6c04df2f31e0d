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
Outcome setup_from_weights(const Model& shape, const double* x, std::int64_t n, const double* w,
                           const SetupOptions& opt, Model& out, SetupReport* report = nullptr);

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
