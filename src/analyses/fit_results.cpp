#include "analyses/fit_results.h"

#include <algorithm>
#include <cstddef>
#include <span>


namespace torva {

void tell_results(const State& s, int g, const std::vector<double>& xb, const std::vector<double>& xd,
                  const FitWork& w, int iresamp) {
    if (!s.events) return;
    const int n = s.nind;
    const int p = s.natt;
    const int q = s.nattq;
    const std::size_t gs = static_cast<std::size_t>(g);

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
    r.scores.p = p;
    r.scores.q = q;
    r.scores.ldx = static_cast<std::size_t>(s.ldx);
    r.scores.x = std::span<const double>(s.values(), static_cast<std::size_t>(n) * r.scores.ldx);
    r.scores.beta = std::span<const double>(w.xbeta).first(gs * static_cast<std::size_t>(p) * static_cast<std::size_t>(q));
    r.scores.mu = r.mu;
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
