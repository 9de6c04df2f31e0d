// A partition of the observations from their correlations, a start of the
// low-rank search when there are fewer observations than variables: each
// group has loadings of its own, so its observations are correlated through
// their factors, where k-means on the standardised variables can split
// along the factors. The variables are standardised, the n x n correlations
// r between the rows formed, the affinity A = r^2 (zero diagonal)
// normalised to N = D^-1/2 A D^-1/2 (D the row sums), and the rows of N's
// top g eigenvectors, each scaled to unit length, clustered by k-means.
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "numeric/random.h"
#include "numeric/status.h"
#include "parallel/team.h"

namespace torva::lowrank {

// Observations up to which the search takes a correlation start: its n x n
// matrix holds 8 n^2 bytes (128 MB at the bound) and the correlations cost
// n^2 p / 2 multiply-adds.
inline constexpr int kCorrelationMaxN = 4000;

// Whether the search for g components of n observations of p variables
// takes a correlation start: g >= 2, n < p and n <= kCorrelationMaxN.
bool takes_correlation_start(int n, int p, int g);

// What the partition works on: the data, their column moments (divisor n
// and n - 1, as the k-means starts take them), g and the threads.
struct CorrelationProblem {
    const Data& data;
    std::span<const double> cmean, cvar;
    int g = 2;
    Execution exec = {};
};

// The n x n correlations between the rows of the standardised data (a
// constant column left out), row-major. Each entry is summed over the
// variables in order, 256 at a time, so the same on any thread count.
std::vector<double> row_correlations(const CorrelationProblem& cp);

// The partition (labels 0..g-1, n) and how it was found: N's top g
// eigenpairs come from the set-up's subspace iteration (setup.h) on
// (I + N) / 2, whose eigenvalues lie in [0, 1] in N's order; rng gives the
// seeds of kCorrelationRestarts k-means runs on the embedding, of which
// the one of least within-cluster sum of squares is kept (the first among
// equals). Status kmeans_failed when every run left a cluster empty.
inline constexpr int kCorrelationRestarts = 10;
struct CorrelationPartition {
    Status status = Status::ok;
    std::vector<int> labels;
    std::vector<double> values;   // N's top g eigenvalues, descending
    std::vector<double> vectors;  // their unit eigenvectors, n x g
    int sweeps = 0;
    bool converged = false;
};
CorrelationPartition correlation_partition(const CorrelationProblem& cp, Rng& rng);

}  // namespace torva::lowrank
