#include "analyses/fit_results.h"

#include <cstddef>
#include <span>

#include "textio/ordered_lines.h"
#include "textio/fixed_format.h"
#include "textio/units.h"

namespace torva {

void write_results(const State& s, int g, const std::vector<double>& xb,
                   const std::vector<double>& xd, const FitWork& w, int iresamp) {
    const int n = s.nind;
    const int p = s.natt;
    const int q = s.nattq;
    const int G = s.G;
    const std::size_t gs = static_cast<std::size_t>(g);

    {
        Record r;
        r << std::span<const double>(s.t.data(), gs);
        units::put(kScript, r);
    }
    for (int i = 0; i < g; ++i) {
        Record r;
        r << std::span<const double>(s.xmu.data() + static_cast<std::size_t>(i) * p,
                                     static_cast<std::size_t>(p));
        units::put(kScript, r);
    }
    for (int i = 0; i < g; ++i)
        for (int k = 0; k < p; ++k) {
            Record r;
            r << xd[static_cast<std::size_t>(i) * p + k];
            units::put(kScript, r);
        }
    for (int i = 0; i < g; ++i)
        for (int k = 0; k < p; ++k) {
            Record r;
            r << std::span<const double>(xb.data() + (static_cast<std::size_t>(i) * p + k) * q,
                                         static_cast<std::size_t>(q));
            units::put(kScript, r);
        }

    {
        Record r;
        r << "UU here";
        report(r);
    }
    for (int i = 0; i < g; ++i) {
        const double* beta = w.xbeta.data() + static_cast<std::size_t>(i) * p * q;
        const double* mu = s.xmu.data() + static_cast<std::size_t>(i) * p;
        put_lines(s.exec, kReport, n, [&](int j, Record& r) {
            const double* xj = s.row(j);
            for (int l = 0; l < q; ++l) {
                double sum = 0.0;
                for (int k = 0; k < p; ++k)
                    sum += beta[static_cast<std::size_t>(k) * q + l] * (xj[k] - mu[k]);
                r << sum;
            }
        });
    }

    // Implied grouping: the largest posterior probability, a later component
    // taking over only when strictly larger (ties go to the lower index).
    // Made here, once the step work storage has been given back.
    std::vector<int> group(static_cast<std::size_t>(n), 0);
    std::vector<int> count(static_cast<std::size_t>(g), 0);
    for (int j = 0; j < n; ++j) {
        const double* tj = w.tau.data() + static_cast<std::size_t>(j) * g;
        int best = 0;
        for (int i = 1; i < g; ++i)
            if (tj[i] > tj[best]) best = i;
        group[static_cast<std::size_t>(j)] = best + 1;
        ++count[static_cast<std::size_t>(best)];
    }

    {
        Record r;
        r << "Posterior Probabilities";
        report(r);
    }
    put_lines(s.exec, kReport, n, [&](int j, Record& r) {
        r << std::span<const double>(w.tau.data() + static_cast<std::size_t>(j) * g, gs);
    });
    report(Record());

    if (iresamp == 0) {
        Record r1;
        r1 << "Implied Grouping";
        report(r1);
        put_fixed_int_lines(s.exec, kReport, "(2X,10I4)", group);
        Record r2;
        r2 << "Number in each group";
        report(r2);
        put_fixed_ints(kReport, "(2X,10I5)", count);
    }

    {
        Record r;
        r << "Weights";
        report(r);
    }
    const std::vector<double> ones(s.u.empty() ? gs : 0, 1.0);  // normal weights not stored
    put_lines(s.exec, kReport, n, [&](int j, Record& r) {
        r << (s.u.empty() ? std::span<const double>(ones)
                          : std::span<const double>(s.u.data() + static_cast<std::size_t>(j) * G, gs));
    });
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
            write_results(s, g, xb, xd, w, opts.iresamp);
        s.twologl = 2.0 * r.final_loglik;
    }
    return r;
}

}  // namespace torva
