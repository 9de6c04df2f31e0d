#include "lowrank/lowrank_fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <mutex>

#include "engine/em.h"
#include "lowrank/correlation_start.h"
#include "lowrank/update.h"
#include "lowrank/woodbury.h"
#include "parallel/block_sums.h"
#include "parallel/team.h"
#include "parallel/thread_team.h"
#include "start/kmeans.h"
#include "start/random_start.h"
#include "start/start_search.h"

namespace torva::lowrank {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNuCap = 300.0;
// The storage the search's starts side by side may hold beyond one start's.
constexpr double kStartsBytes = 1e9;

// The E-step's cap of nu; true when it took effect.
bool cap_nu(Model& m) {
    bool capped = false;
    for (double& v : m.nu)
        if (v > kNuCap) {
            v = kNuCap;
            capped = true;
        }
    return capped;
}

// A further factor step of the model m (terms t) after an update: S gamma
// about m's means from the pass's posteriors (post) and weights (s), into out.
Outcome further_step(const Model& m, const MixtureTerms& t, const Rows& rows, const Posterior& post,
                     const UpdateRules& ur, Statistics& s, Model& out) {
    const std::size_t gu = static_cast<std::size_t>(m.g), qu = static_cast<std::size_t>(m.q);
    std::vector<double> gammas(gu * static_cast<std::size_t>(m.p) * qu);
    for (std::size_t i = 0; i < gu; ++i)
        std::copy(t.of(static_cast<int>(i)).gamma.begin(), t.of(static_cast<int>(i)).gamma.end(),
                  gammas.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(m.p) * qu));
    std::vector<double> y, c(post.tau.size());
    for (std::size_t e = 0; e < c.size(); ++e) c[e] = post.tau[e] * post.u[e];
    const Centred about{rows, m.g, m.p, m.means.data()};
    project(about, Projection{gammas.data(), false, m.q}, y);
    WeightedSums sums;
    accumulate(about, Weighting{c.data(), y.data(), m.q}, sums);
    s.r1 = std::move(sums.r1);
    s.r2diag = std::move(sums.r2diag);
    s.r2gamma = std::move(sums.r2y);
    return update(m, t, s, ur, out);
}

}  // namespace

FitRun em_fit(const Model& start, const double* x, std::int64_t n, const FitRules& rules, const IterationFn& told) {
    FitRun run;
    run.model = start;
    Model& m = run.model;
    MixtureTerms terms;
    Outcome o = mixture_terms(m, Constants::engine, terms);
    if (!o.ok()) {
        run.status = o.status;
        run.message = o.message;
        return run;
    }
    UpdateRules ur;
    ur.floor = rules.floor;
    Statistics st;
    Model last, next;
    int& k = run.iterations;
    for (;;) {
        ++k;
        cap_nu(m);
        if (m.t()) {
            o = mixture_terms(m, Constants::engine, terms);
            if (!o.ok()) break;
        }
        chunk_statistics(m, terms, x, n, rules.threads, st, run.post);
        const double llk = st.log_likelihood;
        if (!std::isfinite(llk)) {
            if (k == 1) {
                run.status = 3;
                run.message = "the log-likelihood of the starting values is not a finite number";
                return run;
            }
            m = last;
            run.status = -3;
            --k;
            break;
        }
        run.trace.push_back(llk);
        if (told) told(m.g, k, llk);
        bool stop = false;
        if (rules.aitken) {
            run.converged = aitken_converged(k, rules.tol, run.trace);
            stop = run.converged || k >= rules.max_iter;
        } else if (k > 10) {
            run.converged = converged(k, rules.tol, run.trace);
            stop = run.converged || k >= rules.max_iter;
        }
        if (!stop && rules.drift_tol > 0.0 && k > 10) {
            const double rise = llk - run.trace[static_cast<std::size_t>(k - 11)];
            if (rise >= 0.0 && rise < rules.drift_tol * std::fabs(llk)) {
                run.converged = true;
                stop = true;
            }
        }
        ur.factor_step = !stop;
        last = m;
        // The model an update made becomes the fit's, with its terms; false
        // (the run's status set) when the update or the terms failed.
        const auto adopt = [&](const Outcome& made) {
            if (!made.ok()) {
                run.status = made.status;
                run.message = made.message;
                run.model = last;
                return false;
            }
            m = next;
            const Outcome terms_made = mixture_terms(m, Constants::engine, terms);
            if (!terms_made.ok()) {
                run.status = terms_made.status;
                run.message = terms_made.message;
                return false;
            }
            return true;
        };
        if (!adopt(update(m, terms, st, ur, next))) return run;
        if (stop) break;
        for (int step = 1; step < rules.factor_steps; ++step)
            if (!adopt(further_step(m, terms, Rows{x, n, rules.threads}, run.post, ur, st, next))) return run;
    }
    // The final E-step, with the last update's proportions, means and nu.
    const bool capped = cap_nu(m);
    o = mixture_terms(m, Constants::engine, terms);
    if (!o.ok()) {
        run.status = o.status;
        run.message = o.message;
        return run;
    }
    estep_pass(m, terms, Rows{x, n, rules.threads}, false, st, run.post);
    run.final_loglik = st.log_likelihood;
    if (capped) run.status = -53;
    if (st.zero_density > 0) run.status = -111;
    run.completed = true;
    return run;
}

SearchRun search(const Model& shape, const Data& data, const Rng& base, const SearchRules& rules,
                 const FitRules& fit_rules) {
    SearchRun out;
    const int g = shape.g, p = shape.p, q = shape.q, n = data.nind;
    const std::size_t gu = static_cast<std::size_t>(g), nn = static_cast<std::size_t>(n);
    const SearchCounts counts = strong_counts(g, {rules.random_starts, rules.kmeans_starts}, rules.grow);
    // The column moments of the k-means distances (divisor n and n - 1).
    std::vector<double> cmean(static_cast<std::size_t>(p), 0.0), cvar(static_cast<std::size_t>(p), 0.0);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) cmean[static_cast<std::size_t>(k)] += data.row(j)[k];
    for (double& v : cmean) v /= n;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) {
            const double r = data.row(j)[k] - cmean[static_cast<std::size_t>(k)];
            cvar[static_cast<std::size_t>(k)] += r * r;
        }
    for (double& v : cvar) v /= std::max(1, n - 1);

    FitRules short_rules = fit_rules;
    short_rules.aitken = false;
    short_rules.tol = rules.search_tol;
    short_rules.max_iter = rules.search_max_iter;
    const int members = std::max(1, std::min(subset_size(p, q), n / g));
    // The starts in order: counts.nrand random subsets, then counts.nkmean
    // k-means partitions, then the correlation start where it applies; each
    // from its own generator, so that it is the same whichever thread runs
    // it and whenever. The correlation partition is found first, on every
    // thread, and its generator left as it ends for the start's set-up.
    const bool correlation = takes_correlation_start(n, p, g);
    CorrelationPartition corr;
    Rng corr_rng;
    if (correlation) {
        const int salt[2] = {3, 1};
        corr_rng = derived_generator(base, salt);
        corr = correlation_partition({data, cmean, cvar, g, Execution{fit_rules.threads}}, corr_rng);
    }
    const int total = counts.nrand + counts.nkmean + (correlation ? 1 : 0);
    out.starts.assign(static_cast<std::size_t>(total), StartResult{});
    auto run_start = [&](int t, Model& fitted) {
        const int kind = t < counts.nrand ? 1 : t < counts.nrand + counts.nkmean ? 2 : 3;
        const int k = kind == 1 ? t + 1 : kind == 2 ? t - counts.nrand + 1 : 1;
        const int salt[2] = {kind, k};
        Rng rng = kind == 3 ? corr_rng : derived_generator(base, salt);
        StartResult& r = out.starts[static_cast<std::size_t>(t)];
        r.kmeans = kind == 2;
        r.correlation = kind == 3;
        r.index = k;
        std::vector<double> w(nn * gu, 0.0);
        if (kind == 3) {
            if (static_cast<int>(corr.status) > 0) {
                r.status = static_cast<int>(corr.status);
                r.loglik = kNaN;
                return false;
            }
            for (std::size_t j = 0; j < nn; ++j) w[j * gu + static_cast<std::size_t>(corr.labels[j])] = 1.0;
        } else if (kind == 1) {
            // Random subsets of the observations, distinct when there are enough.
            std::vector<char> taken(nn, 0);
            const bool distinct = n >= g * members;
            for (std::size_t i = 0; i < gu; ++i)
                for (int a = 0; a < members; ++a) {
                    int j = 0;
                    for (bool again = true; again;) {
                        j = std::min(static_cast<int>(n * randnum(rng)), n - 1);
                        again = distinct && taken[static_cast<std::size_t>(j)];
                    }
                    taken[static_cast<std::size_t>(j)] = 1;
                    w[static_cast<std::size_t>(j) * gu + i] = 1.0;
                }
        } else {
            const KmeansLabels km = kmeans_plus_labels({data, 2, cmean, cvar, Execution{fit_rules.threads}}, rng, g);
            const std::vector<int>& labels = km.labels;
            const int ier = static_cast<int>(km.status);
            if (ier > 0) {
                r.status = ier;
                r.loglik = kNaN;
                return false;
            }
            for (std::size_t j = 0; j < nn; ++j) w[j * gu + static_cast<std::size_t>(labels[j])] = 1.0;
        }
        SetupOptions so;
        so.random_loadings = rules.random_loadings;
        so.floor = fit_rules.floor;
        so.nu = rules.nu;
        so.rng = &rng;
        so.threads = fit_rules.threads;
        Model start;
        Outcome o = setup_from_weights(shape, data.values(), n, w.data(), so, start);
        if (!o.ok()) {
            r.status = o.status;
            r.loglik = kNaN;
            return false;
        }
        FitRun fr = em_fit(start, data.values(), n, short_rules);
        r.status = fr.status;
        r.loglik = fr.completed ? fr.trace.back() : kNaN;
        r.accepted = fr.status <= 0 && std::isfinite(r.loglik);
        if (r.accepted) fitted = std::move(fr.model);
        return r.accepted;
    };
    // The best start: the highest log-likelihood, the first in order among
    // equals (as when the starts run one after another).
    int best_at = -1;
    const auto better = [&](int t) {
        const double l = out.starts[static_cast<std::size_t>(t)].loglik;
        const double b = out.starts[static_cast<std::size_t>(best_at)].loglik;
        return l > b || (l == b && t < best_at);
    };
    // Starts side by side when the data are too few blocks for a pass to use
    // the threads (fewer blocks than processors); else one after another,
    // each pass on every thread (side by side they would also hold a start's
    // n g k projections each).
    // A start in flight holds about ten g p (q + 8) arrays (its models, the
    // set-up's blocks, the statistics): at most kStartsBytes of them at once.
    const int procs = usable_processors(Execution{fit_rules.threads});
    const double per_start = 80.0 * g * static_cast<double>(p) * (q + 8);
    const int room = static_cast<int>(std::max(1.0, std::min(1e6, kStartsBytes / per_start)));
    const int team =
        sum_blocks(n) < procs ? std::min(room, task_threads(total, Execution{fit_rules.threads})) : 1;
    if (team <= 1) {
        Model fitted;
        for (int t = 0; t < total; ++t)
            if (run_start(t, fitted) && (best_at < 0 || better(t))) {
                best_at = t;
                out.best = std::move(fitted);
            }
    } else {
        std::mutex held;
        std::atomic<int> next{0};
        run_team(team, [&](int) {
            Model fitted;
            for (int t; (t = next.fetch_add(1)) < total;) {
                if (!run_start(t, fitted)) continue;
                const std::lock_guard<std::mutex> lock(held);
                if (best_at < 0 || better(t)) {
                    best_at = t;
                    out.best = std::move(fitted);
                }
            }
        });
    }
    out.found = best_at >= 0;
    return out;
}

}  // namespace torva::lowrank
