// Automatic start search for g components (called `auto` in the report's
// vocabulary; auto is a C++ keyword): nrand random starts, then nkmean
// k-means starts, each run through a short EM fit; the start with the highest
// log-likelihood and no error is left in the model arrays, in xb, xd and in
// xuubest. Returns true when some start was accepted.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "engine/model_state.h"
#include "factor/factor_options.h"
#include "numeric/status.h"

namespace torva {

// A search whose starts run side by side with those of other searches: the
// one-thread order of everything is kept. prepare_search makes every draw
// from the generator of the search's starts, in order (and nothing else
// reads or changes the state); run_searches fits the starts of all the
// searches given, on `team` threads, each on a copy of the state;
// finish_search then writes each start's lines, chooses the best and
// returns what auto_search returns, as auto_search does, in the order of
// the searches. side_by_side_team gives the team for `searches` searches of
// up to gmax components (1: run them one at a time with auto_search): the
// fits must be small, draw nothing (no random loadings) and be several.
struct SearchPlan;
struct PreparedSearch {
    std::unique_ptr<SearchPlan> plan;
    PreparedSearch();
    ~PreparedSearch();
    PreparedSearch(PreparedSearch&&) noexcept;
    PreparedSearch& operator=(PreparedSearch&&) noexcept;
    bool complete() const;  // every draw was made (else finish_search throws)
};
int side_by_side_team(const State& s, int gmax, int nrand, int nkmean, const Faopts& faopts,
                      int searches);
PreparedSearch prepare_search(State& s, int g, int nrand, int nkmean, double psub, int iresamp);
void run_searches(const State& s, std::span<PreparedSearch> searches, int team, int itmax,
                  double tol, const Faopts& faopts);
// Start k of a prepared search (0 <= k < drawn_starts(ps)) fitted as
// run_searches fits it, on `copy` (a copy of `source` made when empty,
// reused by the caller for further starts from the same source). A caller
// running starts itself makes each one once, on any thread, before finish_search.
int drawn_starts(const PreparedSearch& ps);
void run_start(const State& source, PreparedSearch& ps, int k, std::unique_ptr<State>& copy,
               int itmax, double tol, const Faopts& faopts);

// The same with the starts of searches[i] fitted on copies of sources[i]
// (searches on different data side by side).
void run_searches(std::span<const State* const> sources, std::span<PreparedSearch> searches,
                  int team, int itmax, double tol, const Faopts& faopts);
bool finish_search(State& s, PreparedSearch& ps, std::vector<double>& xb,
                   std::vector<double>& xd, const Faopts& faopts);

// The library's search (strong starts): nrand random starts from random
// subsets (subset_start) and nkmean k-means++ starts (kmeans_plus), start k
// of a kind drawing from a generator of its own, derived_generator(base,
// {kind, k}) (kind 1 random, 2 k-means), so that neither the thread count nor
// the order of the searches changes any start; s.rng is neither read nor
// moved. Run with run_searches and finished with finish_search.
PreparedSearch prepare_strong_search(State& s, const Rng& base, int g, int nrand, int nkmean,
                                     int iresamp);

// Leaves the starts of a prepared search to finish_search, which fits each
// (as run_start, on one copy of the state) just before its lines and its
// report to the observer: one start at a time, each told as it ends.
void defer_starts(PreparedSearch& ps, int itmax, double tol, const Faopts& faopts);

// A generator state mixed from base's seeds and the salt values (each part
// in 1..kSeedMax), with base's self-test flag.
Rng derived_generator(const Rng& base, std::span<const int> salt);

// The best start's log-likelihood of a finished search (0 when none was kept).
double search_best(const PreparedSearch& ps);

// Starts of each kind of the library's search for g components: the counts
// given, exactly, except that a kind left to its default count (grow) runs
// at least kStartsPerComponent * g; a count of 0 stays at 0.
inline constexpr int kStartsPerComponent = 2;
struct SearchCounts {
    int nrand = 0, nkmean = 0;
};
struct StartGrowth {
    bool nrand = false, nkmean = false;
};
SearchCounts strong_counts(int g, SearchCounts given, StartGrowth grow);

// A fitted model of g components: means g x p, proportions g, loadings
// g x p x q and specific variances g x p.
struct FittedModel {
    int g = 0;
    std::vector<double> mu, t, xb, xd;
};

// A start of prev.g + 1 components in w (mu, var, t; w sized for them) from a
// fitted model: its largest component split in two at mean +- a, where a = B v
// for v the leading eigenvector of B'B, each half with half its weight and
// covariance B B' + D - 3/4 a a' (B B' + D under ncov 1); the other
// components' covariances B B' + D.
struct SearchWork;
void split_start(const State& s, const FittedModel& prev, SearchWork& w);

// Storage of one search, sized once for g components: the candidate model
// (mu g x p, var g x p(p+1)/2, t g, 0/1 membership tau n x g), its loadings
// xb (g x p x q) and specific variances xd (g x p), and the copy of the best
// start that an evaluation saves while it borrows the model arrays.
struct SearchWork {
    std::vector<double> mu, var, t, tau;
    std::vector<double> xb, xd;
    std::vector<double> save_mu, save_var, save_t;

    void size_for(const State& s, int g);
};

// Whether an evaluated start replaces the best so far: no positive status, a
// log-likelihood that is a number, and either no start accepted yet
// (first == 1) or strictly above the best (a tie keeps the earlier start).
bool keeps_start(int ier, double current, double best, int first);

// The rules of a search's short fits: tolerance, iteration limit, factor
// options, and iresamp 1 in a bootstrap's simulation fit.
struct ShortFit {
    double tol = 0.0;
    int itmax = 0;
    Faopts faopts = {1, 0, 0};
    int iresamp = 0;
};

// The best start of a search so far: the best-start places for its loadings
// xb and specific variances xd (the caller's), its log-likelihood, and
// first == 1 while no start is kept.
struct BestStart {
    std::vector<double>& xb;
    std::vector<double>& xd;
    double best = 0.0;
    int first = 1;
};

// A start's short fit: its log-likelihood and status.
struct StartFit {
    double loglik = 0.0;
    Status status = Status::ok;
};

// Evaluates the candidate in w: a short EM fit (console progress only, no
// results) from it in the model arrays, whose best start is saved and put
// back; the fitted candidate is left in w. A kept start updates kept.best,
// clears kept.first and goes to the best-start places (updsol).
StartFit fit(State& s, int g, SearchWork& w, const ShortFit& rules, BestStart& kept);

// The search itself (see the top of this file): n.nrand random starts, each
// from psub percent of the data, then n.nkmean k-means starts, each fitted
// under `rules`; the best start's loadings and specific variances go to xb, xd.
bool auto_search(State& s, int g, const SearchCounts& n, double psub, const ShortFit& rules,
                 std::vector<double>& xb, std::vector<double>& xd);

// A candidate start of g components: means (g x p), covariances (g x
// p(p+1)/2), proportions (g), loadings (g x p x q), specific variances (g x p).
struct Candidate {
    int g = 0;
    std::span<const double> mu, var, t, xb, xd;
};

// Copies a candidate into the best-start places: xvar (component 0 only under
// ncov 1), t and xmu of components 0..g-1, its loadings and specific variances
// into xb, xd when faopts[0] == 1, and xuu into xuubest.
void updsol(State& s, const Candidate& c, std::vector<double>& xb, std::vector<double>& xd, const Faopts& faopts);

}  // namespace torva
