// A low-rank EM fit: one pass over the observations per iteration (the
// E-step with the statistics of the update), the update, the stopping
// rule; then a final E-step. And the start search of the low-rank path:
// k-means++ partitions and random subsets, each set up without a p x p
// matrix and fitted briefly, the best fitted to the end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model_state.h"
#include "lowrank/lowrank_model.h"
#include "lowrank/setup.h"
#include "lowrank/statistics.h"
#include "start/start_search.h"

namespace torva::lowrank {

// The stopping rule of a fit: aitken, the Aitken-accelerated limit within
// tol (absolute) of the current log-likelihood; else the relative change
// over 10 iterations below tol (never before iteration 11).
struct FitRules {
    bool aitken = true;
    double tol = 1e-5;
    int max_iter = 1500;
    std::vector<double> floor;  // p floors of D (empty: none)
    int threads = 0;
    // Factor-analyser steps per iteration: the first from the pass's
    // statistics, each further one from a projection and accumulation about
    // the new means with the pass's posteriors (no E-step).
    int factor_steps = 1;
    // Above 0: the fit also stops once the rise over the last 10 iterations
    // is below drift_tol times |log-likelihood| (a specific variance creeping
    // to its floor, where the Aitken limit does not settle).
    double drift_tol = 0.0;
};

// Told after each iteration (g, iteration, log-likelihood); may be empty.
using IterationFn = std::function<void(int, int, double)>;

struct FitRun {
    Model model;                 // the fitted parameters (the start's when the fit ended early)
    std::vector<double> trace;   // log-likelihood of each iteration (engine constants)
    int iterations = 0;
    bool converged = false;
    bool completed = false;      // the iterations ended and the final E-step ran
    int status = 0;              // 0, a warning (< 0) or the code that ended the fit
    std::string message;
    double final_loglik = 0.0;   // the final E-step's
    Posterior post;              // the final E-step's posteriors and t-weights (completed)
};

// The EM fit of the n observations x (n x p) from `start`.
FitRun em_fit(const Model& start, const double* x, std::int64_t n, const FitRules& rules,
              const IterationFn& told = {});

// One start of the search, as it went.
struct StartResult {
    bool kmeans = false;
    int index = 0;
    double loglik = 0.0;  // NaN when it failed
    int status = 0;
    bool accepted = false;
    bool correlation = false;  // the partition from the observations' correlations
};

struct SearchRules {
    int random_starts = 10, kmeans_starts = 10;
    StartGrowth grow = {true, true};  // which counts grow with g, as the dense search grows them
    bool random_loadings = false;
    double search_tol = static_cast<double>(0.001f);
    int search_max_iter = 1500;
    std::vector<double> nu;  // starting nu of t components
};

struct SearchRun {
    std::vector<StartResult> starts;
    bool found = false;
    Model best;  // the best start's fitted model
};

// The search for shape.g components on `data` (its x the observations):
// each start from a generator derived from base and (kind, k), its partition
// set up and fitted with the relative rule (search_tol, search_max_iter).
// The starts: the random subsets (kind 1), the k-means partitions (kind 2)
// and, where takes_correlation_start (correlation_start.h), last, the
// partition from the observations' correlations (kind 3, k = 1).
SearchRun search(const Model& shape, const Data& data, const Rng& base, const SearchRules& rules,
                 const FitRules& fit_rules);

}  // namespace torva::lowrank
