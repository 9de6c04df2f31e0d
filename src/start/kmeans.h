// K-means start of g components on standardised variables: g seeds drawn
// from the observations, a first assignment pass that sets the 0/1
// membership tau (n x g), up to 500 further passes, then proportions,
// data-scale means and covariances. The column moments cmean, cvar (divisor
// n and n - 1) are computed once by the caller (kstand) for every start.
// The seeds are drawn from rng; under ncov 1 the covariances are pooled.
// Status: ok; kmeans_not_converged (-41) no convergence in 500 passes;
// kmeans_failed (1) empty cluster or a variable with non-positive variance.
// Returns with it the lines for the caller to write: after 500 passes
// "REACHED MAXIMUM NUMBER OF 500 ITERATIONS" on standard error (also when
// the status ends as kmeans_failed).
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "numeric/status.h"
#include "parallel/team.h"
#include "start/random_start.h"

namespace torva {

// What a k-means start works on: the data, the covariance option, the
// column moments and the threads its passes may use.
struct KmeansProblem {
    const Data& data;
    int ncov = 2;
    std::span<const double> cmean, cvar;
    Execution exec = {};
};

// Where a start of g components goes (random_start.h).
using KmeansStart = StartArrays;

// A k-means start's status and the lines it leaves to its caller.
struct KmeansResult {
    Status status = Status::ok;
    std::vector<Note> notes;
};

[[nodiscard]] KmeansResult kmeans(const KmeansProblem& kp, Rng& rng, int g, const KmeansStart& out);

// The uniforms kmeans draws from the generator: its g seeds, or none when
// some variable has no positive variance (ier 1 before the seeds).
int kmeans_draws(int g, int p, std::span<const double> cvar);

// Seeds: centre k = standardised observation trunc(nind u) for k = 0..g-1.
void kseed(const Data& data, Rng& rng, int g, std::span<double> centres, std::span<const double> cmean,
           std::span<const double> cvar);
// Index of the nearest centre to z (p values); ties go to the highest index.
int winner(int g, int p, const double* z, std::span<const double> centres);
// Adds z to the running mean of cluster k.
void init(int p, const double* z, std::span<double> acc, int k, std::span<int> counts);
// Sum over clusters and variables of |new - old|.
double rule(int g, int p, std::span<const double> old_centres, std::span<const double> new_centres);
// Final proportions and covariances from the final centres (g x p,
// standardised) and the data-scale means in out.mu; kmeans_failed when a
// cluster has no observation.
Status calc_para(const KmeansProblem& kp, int g, std::span<const double> centres, const KmeansStart& out);

// K-means start of the library's scheme: kmeans with k-means++ seeds (the
// first an observation uniform from rng, each next one with probability
// proportional to its squared distance to the nearest seed chosen; 1 + (g - 1)
// uniforms in all) and a constant column (no positive variance) left out of
// the distances, its value every component's mean. The status as kmeans',
// but a constant column is no error.
[[nodiscard]] KmeansResult kmeans_plus(const KmeansProblem& kp, Rng& rng, int g, const KmeansStart& out);

// The partition of kmeans_plus alone, for data with many variables: the
// same seeds and passes, then each observation's nearest final centre
// (labels, n, 0-based), without proportions, means or covariances (no
// p x p sums are formed). Status kmeans_failed for an empty cluster,
// kmeans_not_converged after 500 passes (kp.ncov is not read).
struct KmeansLabels {
    Status status = Status::ok;
    std::vector<int> labels;  // n
    std::vector<Note> notes;  // the lines it leaves to its caller
};
[[nodiscard]] KmeansLabels kmeans_plus_labels(const KmeansProblem& kp, Rng& rng, int g);

// Standard deviations of kmeans_plus: sqrt(cvar), infinite for a column
// with no positive variance (its standardised values 0).
std::vector<double> plus_deviations(int p, std::span<const double> cvar);

// The k-means++ seeds of kmeans_plus: g standardised observations (g x p).
// The distances to each new seed are formed on up to `threads` threads,
// each as on one; the same seeds on any count.
void kseed_plus(const Data& data, Rng& rng, int g, std::span<double> centres,
                std::span<const double> cmean, const std::vector<double>& sd, int threads = 1);

}  // namespace torva
