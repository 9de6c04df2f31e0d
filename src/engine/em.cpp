#include "engine/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/estep.h"
#include "engine/mstep.h"
#include "engine/ordered_lines.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"
#include "textio/fixed_format.h"
#include "textio/units.h"

namespace torva {
namespace {

// Work arrays of one EM call, all sized on entry so that the iterations
// allocate nothing.
struct EmWork {
    std::vector<double> tau;      // n x g
    std::vector<double> xmahal;   // n x g (t components only)
    std::vector<double> xvinv;    // g x pp
    std::vector<double> xlogdet;  // g
    std::vector<double> xbeta;    // g x p x q
    std::vector<double> llh;      // one entry per iteration
    std::vector<double> a, b;     // g
    MstepWork mwork;
    std::vector<int> group;       // n, for the report only
    std::vector<int> count;       // g
    EstepWork ework;
    FactorWork fwork;
};

void progress_lines(int g, int k, double llk, std::span<const double> xlogdet, bool to_report) {
    Record r1;
    r1 << "Log-Likelihood at iteration" << k << " = " << llk;
    Record r2;
    r2 << " Log-Determinants=" << xlogdet.first(static_cast<std::size_t>(g));
    console(r1);
    console(r2);
    if (to_report) {
        report(r1);
        report(r2);
    }
}

// Fitted parameters to the result script; factor scores, posterior
// probabilities, implied grouping and weights to the report.
void write_results(const State& s, int g, const std::vector<double>& xb,
                   const std::vector<double>& xd, EmWork& w, int iresamp) {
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
        put_lines(kReport, n, [&](int j, Record& r) {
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
    w.group.assign(static_cast<std::size_t>(n), 0);
    std::fill(w.count.begin(), w.count.end(), 0);
    for (int j = 0; j < n; ++j) {
        const double* tj = w.tau.data() + static_cast<std::size_t>(j) * g;
        int best = 0;
        for (int i = 1; i < g; ++i)
            if (tj[i] > tj[best]) best = i;
        w.group[static_cast<std::size_t>(j)] = best + 1;
        ++w.count[static_cast<std::size_t>(best)];
    }

    {
        Record r;
        r << "Posterior Probabilities";
        report(r);
    }
    put_lines(kReport, n, [&](int j, Record& r) {
        r << std::span<const double>(w.tau.data() + static_cast<std::size_t>(j) * g, gs);
    });
    report(Record());

    if (iresamp == 0) {
        Record r1;
        r1 << "Implied Grouping";
        report(r1);
        put_fixed_ints(kReport, "(2X,10I4)", w.group);
        Record r2;
        r2 << "Number in each group";
        report(r2);
        put_fixed_ints(kReport, "(2X,10I5)", w.count);
    }

    {
        Record r;
        r << "Weights";
        report(r);
    }
    put_lines(kReport, n, [&](int j, Record& r) {
        r << std::span<const double>(s.u.data() + static_cast<std::size_t>(j) * G, gs);
    });
}

}  // namespace

void em(State& s, int g, double& loglik, double tol, int itmax, int iprog, const Faopts& faopts,
        std::vector<double>& xb, std::vector<double>& xd, double wres, double fsflag, int& ier,
        int iresamp) {
    ier = 0;
    int k = 0;
    // Every early return leaves a defined log-likelihood: not a number.
    loglik = std::numeric_limits<double>::quiet_NaN();

    const int n = s.nind;
    const int p = s.natt;
    const int q = s.nattq;
    const std::size_t ng = static_cast<std::size_t>(n) * g;
    // The caller's loadings and specific variances must hold g components.
    const std::size_t gpq = static_cast<std::size_t>(g) * p * q;
    const std::size_t gp = static_cast<std::size_t>(g) * p;
    if (xb.size() < gpq) xb.resize(gpq, 0.0);
    if (xd.size() < gp) xd.resize(gp, 0.0);
    EmWork w;
    w.tau.assign(ng, 0.0);
    w.xmahal.assign(s.irobust != 0 ? ng : 0, 0.0);
    w.xvinv.assign(static_cast<std::size_t>(g) * s.pp(), 0.0);
    w.xlogdet.assign(static_cast<std::size_t>(g), 0.0);
    w.xbeta.assign(gpq, 0.0);
    // The convergence test stops at itmax, but never before iteration 11.
    w.llh.assign(static_cast<std::size_t>(std::max(itmax, 11)), 0.0);
    w.a.assign(static_cast<std::size_t>(g), 0.0);
    w.b.assign(static_cast<std::size_t>(g), 0.0);
    w.mwork.size(n, g, p);
    w.count.assign(static_cast<std::size_t>(g), 0);
    w.ework.size(n, g, p);
    w.fwork.size(p, q);

    // A final fit tells the observer how it ended, also when it ends early.
    FinalFit outcome;
    outcome.g = g;
    double llk = 0.0;
    auto tell = [&](bool completed) {
        if (!s.observer || !(wres > 0.0)) return;
        outcome.status = ier;
        outcome.completed = completed;
        outcome.iterations = k;
        outcome.loglik = completed ? llk : std::numeric_limits<double>::quiet_NaN();
        const std::size_t done = static_cast<std::size_t>(
            std::max(0, completed ? k : k - 1));
        outcome.trace = std::span<const double>(w.llh).first(std::min(done, w.llh.size()));
        if (completed) outcome.tau = w.tau;
        outcome.xb = xb;
        outcome.xd = xd;
        s.observer->fit_done(s, outcome);
    };

    {
        Record r;
        r << "Calling Initial Factor Setup";
        console(r);
    }
    if (s.ncov == 1)
        fsaset2eqcov(factor_view(s), g, w.xlogdet, w.xvinv, xd, xb, faopts, fsflag, ier, iresamp);
    else
        fsaset2(factor_view(s), g, w.xlogdet, w.xvinv, xd, xb, faopts, fsflag, ier, iresamp);
    if (ier != 0) {
        tell(false);
        return;
    }

    {
        Record r;
        r << "   Applying EM";
        console(r);
    }
    const bool to_report = iprog == 2 && iresamp == 0;
    if (to_report) {
        Record r1;
        r1 << "   Progress at Each Iteration";
        report(r1);
        Record r2;
        r2 << "   --------------------------";
        report(r2);
    }

    // The E-steps of the loop also form the sums of the M-step that follows.
    w.ework.sums = &w.mwork;
    do {
        ++k;
        estep(s, g, w.xvinv, w.xlogdet, w.tau, w.xmahal, llk, ier, w.ework);
        // A zero determinant in the very first E-step leaves no posterior
        // probabilities and no log-likelihood to carry on with: the fit is
        // abandoned with that status, as after a failed M-step. (ier is 0 on
        // entry to the first E-step, so 2 can only come from it.)
        if (k == 1 && ier == 2) {
            tell(false);
            return;
        }
        mstep(s, g, w.tau, w.xmahal, faopts, ier, w.a, w.b, w.mwork);
        if (ier > 0) {
            tell(false);
            return;
        }
        w.llh[static_cast<std::size_t>(k - 1)] = llk;
        progress_lines(g, k, llk, w.xlogdet, to_report);
        if (s.observer && wres > 0.0) s.observer->iteration(g, k, llk);
        if (xit(k, itmax, tol, w.llh) == 1) {
            outcome.converged = converged(k, tol, w.llh);
            break;
        }
        if (s.ncov == 1)
            fsamspeqcov(factor_view(s), g, w.xvinv, xd, xb, w.xbeta, w.xlogdet, faopts, ier, w.fwork);
        else
            fsamsp(factor_view(s), g, w.xvinv, xd, xb, w.xbeta, w.xlogdet, faopts, ier, w.fwork);
    } while (ier <= 0);

    loglik = w.llh[static_cast<std::size_t>(k - 1)];

    // Final E-step: the last M-step's proportions, means and weights with the
    // inverse covariances of the previous factor step. It may set 2, -53 or
    // -111; otherwise ier keeps its value. No M-step follows, and the weights
    // stay those of the last M-step.
    w.ework.sums = nullptr;
    estep(s, g, w.xvinv, w.xlogdet, w.tau, w.xmahal, llk, ier, w.ework);

    // The step work storage is not needed for the results: give it back
    // before the report is formed.
    w.ework = EstepWork();
    w.mwork = MstepWork();
    w.xmahal = std::vector<double>();

    if (wres > 0.0) {
        write_results(s, g, xb, xd, w, iresamp);
        s.twologl = 2.0 * llk;
    }
    tell(true);
}

bool converged(int iter, double tol, std::span<const double> llh) {
    if (iter <= 10) return false;
    const double now = llh[static_cast<std::size_t>(iter - 1)];
    const double before = llh[static_cast<std::size_t>(iter - 11)];
    return std::abs(tol * before) >= std::abs(now - before);
}

int xit(int iter, int itmax, double tol, std::span<const double> llh) {
    if (iter <= 10) return 0;
    int result = 0;
    if (iter >= itmax) {
        put_fixed(kReport,
                  "(/2X,'Note: This sample did not converge in ',I5,' iterations.',/8X,"
                  "'However the program will continue ','to print results ',/8X,"
                  "'obtained from the last cycle ','estimates.')",
                  {itmax});
        result = 1;
    }
    const double now = llh[static_cast<std::size_t>(iter - 1)];
    const double before = llh[static_cast<std::size_t>(iter - 11)];
    if (std::abs(tol * before) >= std::abs(now - before)) result = 1;
    return result;
}

}  // namespace torva
