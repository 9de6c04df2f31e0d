#include "analyses/fit_results.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>

#include "parallel/team.h"
#include "parallel/thread_team.h"

namespace torva {

void tell_results(const State& s, int g, const std::vector<double>& xb, const std::vector<double>& xd,
                  const FitWork& w, int iresamp) {
    if (!s.events) return;
    const int n = s.nind;
    const int p = s.natt;
    const int q = s.nattq;
    const std::size_t gs = static_cast<std::size_t>(g);
    const std::size_t nq = static_cast<std::size_t>(n) * static_cast<std::size_t>(q);

    // Factor scores of every observation under each component:
    // beta_i' (x_j - mu_i), beta_i = Sigma_i^-1 B_i. Each value is formed
    // alone, so pieces of kRows rows go to whichever call of the team asks next.
    constexpr int kRows = 256;
    std::vector<double> scores(gs * nq, 0.0);
    const int team = work_threads(static_cast<double>(n) * g * p * q, n, s.exec);
    const int pieces = (n + kRows - 1) / kRows;
    for (int i = 0; i < g; ++i) {
        const double* beta = w.xbeta.data() + static_cast<std::size_t>(i) * p * q;
        const double* mu = s.xmu.data() + static_cast<std::size_t>(i) * p;
        double* out = scores.data() + static_cast<std::size_t>(i) * nq;
        std::atomic<int> next{0};
        run_team(team, [&](int) {
            for (int c; (c = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
                for (int j = c * kRows; j < std::min(n, (c + 1) * kRows); ++j) {
                    const double* xj = s.row(j);
                    for (int l = 0; l < q; ++l) {
                        double sum = 0.0;
                        for (int k = 0; k < p; ++k) sum += beta[static_cast<std::size_t>(k) * q + l] * (xj[k] - mu[k]);
                        out[static_cast<std::size_t>(j) * q + l] = sum;
                    }
                }
            }
        });
    }

    // Implied grouping: the largest posterior probability, a later component
    // taking over only when strictly larger (ties go to the lower index).
    // Made here, once the step work storage has been given back.
    std::vector<int> group, count;
    if (iresamp == 0) {
        group.assign(static_cast<std::size_t>(n), 0);
        count.assign(gs, 0);
        for (int j = 0; j < n; ++j) {
            const double* tj = w.tau.data() + static_cast<std::size_t>(j) * g;
            int best = 0;
            for (int i = 1; i < g; ++i)
                if (tj[i] > tj[best]) best = i;
            group[static_cast<std::size_t>(j)] = best + 1;
            ++count[static_cast<std::size_t>(best)];
        }
    }

    FitResults r;
    r.g = g;
    r.n = n;
    r.p = p;
    r.q = q;
    r.G = s.G;
    r.exec = s.exec;
    r.t = std::span<const double>(s.t).first(gs);
    r.mu = std::span<const double>(s.xmu).first(gs * static_cast<std::size_t>(p));
    r.xd = xd;
    r.xb = xb;
    r.scores = scores;
    r.tau = std::span<const double>(w.tau).first(static_cast<std::size_t>(n) * gs);
    r.u = s.u;
    r.group = group;
    r.count = count;
    s.events->results(r);
}

FitResult final_fit(State& s, int g, std::vector<double>& xb, std::vector<double>& xd,
                    const FitOptions& opts) {
    FitWork w;
    FitOptions o = opts;
    o.observer = s.observer;
    const FitResult r = em_lent(s, g, xb, xd, o, w);  // the caller's loadings and specific variances
    if (r.completed) {
        // An observer that took the posteriors takes the results too.
        if (w.tau.size() == static_cast<std::size_t>(s.nind) * static_cast<std::size_t>(g))
            tell_results(s, g, xb, xd, w, opts.iresamp);
        s.twologl = 2.0 * r.final_loglik;
    }
    return r;
}

}  // namespace torva
