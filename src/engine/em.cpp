#include "engine/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/estep.h"
#include "engine/mstep.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"
#include "textio/fixed_format.h"
#include "textio/units.h"

namespace torva {
namespace {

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

}  // namespace

FitResult em(State& s, int g, std::vector<double>& xb, std::vector<double>& xd,
             const FitOptions& opts, FitWork& w) {
    const double tol = opts.tol;
    const int itmax = opts.itmax;
    const Faopts& faopts = opts.faopts;
    const int iresamp = opts.iresamp;
    FitResult result;
    int& ier = result.status;
    int& k = result.iterations;

    const int n = s.nind;
    const int p = s.natt;
    const int q = s.nattq;
    const std::size_t ng = static_cast<std::size_t>(n) * g;
    // The caller's loadings and specific variances must hold g components.
    const std::size_t gpq = static_cast<std::size_t>(g) * p * q;
    const std::size_t gp = static_cast<std::size_t>(g) * p;
    if (xb.size() < gpq) xb.resize(gpq, 0.0);
    if (xd.size() < gp) xd.resize(gp, 0.0);
    w.tau.assign(ng, 0.0);
    w.xmahal.assign(s.irobust != 0 ? ng : 0, 0.0);
    w.xvinv.assign(static_cast<std::size_t>(g) * s.pp(), 0.0);
    w.xlogdet.assign(static_cast<std::size_t>(g), 0.0);
    w.xbeta.assign(gpq, 0.0);
    // Loadings of more factors than variables that are 0 beyond the first p
    // columns (the eigen-based ones, derived here or kept from a start) stay
    // 0 through the factor steps: their columns of gamma, theta^-1 - I and
    // the new loadings are 0, and adding those zeros changes no sum. The fit
    // then runs on the p leading factors only (the q x q matrices of q
    // factors would take q^2 storage and q^3 time for nothing), and the
    // loadings and gamma go back to the caller with their zero columns: every
    // number written is the same. Random loadings keep all q.
    auto zero_beyond_p = [&] {
        for (std::size_t r = 0; r < gp; ++r)
            for (int k = p; k < q; ++k) {
                const double v = xb[r * static_cast<std::size_t>(q) + k];
                if (v != 0.0 || std::signbit(v)) return false;
            }
        return true;
    };
    const bool derived = opts.fsflag == 1.0;
    const int qf = q > p && (derived ? faopts[2] != 1 : zero_beyond_p()) ? p : q;
    std::vector<double> xb_fit, xbeta_fit;
    if (qf < q) {
        xb_fit.assign(static_cast<std::size_t>(g) * p * qf, 0.0);
        xbeta_fit.assign(xb_fit.size(), 0.0);
        for (std::size_t r = 0; r < gp; ++r)
            std::copy_n(xb.data() + r * static_cast<std::size_t>(q), qf, xb_fit.data() + r * static_cast<std::size_t>(qf));
    }
    std::vector<double>& b_fit = qf < q ? xb_fit : xb;
    std::vector<double>& beta_fit = qf < q ? xbeta_fit : w.xbeta;
    // The fitted columns into the caller's q-column layout, the rest 0.
    auto widen = [&](const std::vector<double>& from, std::vector<double>& to) {
        for (std::size_t r = 0; r < gp; ++r) {
            const double* f = from.data() + r * static_cast<std::size_t>(qf);
            double* t = to.data() + r * static_cast<std::size_t>(q);
            std::copy(f, f + qf, t);
            std::fill(t + qf, t + q, 0.0);
        }
    };
    // The convergence test stops at itmax, but never before iteration 11.
    w.llh.assign(static_cast<std::size_t>(std::max(itmax, 11)), 0.0);
    w.a.assign(static_cast<std::size_t>(g), 0.0);
    w.b.assign(static_cast<std::size_t>(g), 0.0);
    w.mwork.size(n, g, p);
    w.ework.size(n, g, p);
    w.fwork.size(p, qf);

    // A final fit tells the observer how it ended, also when it ends early.
    FinalFit outcome;
    outcome.g = g;
    double llk = 0.0;
    auto tell = [&](bool completed) {
        if (qf < q) {
            widen(xb_fit, xb);
            widen(xbeta_fit, w.xbeta);
        }
        result.completed = completed;
        if (completed) result.final_loglik = llk;
        if (!s.observer || !opts.final) return;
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
    FactorProblem fp = factor_view(s);
    fp.nattq = qf;
    if (s.ncov == 1)
        fsaset2eqcov(fp, g, w.xlogdet, w.xvinv, xd, b_fit, faopts, opts.fsflag, ier, iresamp);
    else
        fsaset2(fp, g, w.xlogdet, w.xvinv, xd, b_fit, faopts, opts.fsflag, ier, iresamp);
    if (ier != 0) {
        tell(false);
        return result;
    }

    {
        Record r;
        r << "   Applying EM";
        console(r);
    }
    const bool to_report = opts.iprog == 2 && iresamp == 0;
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
            return result;
        }
        mstep(s, g, w.tau, w.xmahal, ier, w.a, w.b, w.mwork);
        if (ier > 0) {
            tell(false);
            return result;
        }
        w.llh[static_cast<std::size_t>(k - 1)] = llk;
        progress_lines(g, k, llk, w.xlogdet, to_report);
        if (s.observer && opts.final) s.observer->iteration(g, k, llk);
        if (xit(k, itmax, tol, w.llh) == 1) {
            result.converged = outcome.converged = converged(k, tol, w.llh);
            break;
        }
        if (s.ncov == 1)
            fsamspeqcov(fp, g, w.xvinv, xd, b_fit, beta_fit, w.xlogdet, faopts, ier, w.fwork);
        else
            fsamsp(fp, g, w.xvinv, xd, b_fit, beta_fit, w.xlogdet, faopts, ier, w.fwork);
    } while (ier <= 0);

    result.loglik = w.llh[static_cast<std::size_t>(k - 1)];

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

    tell(true);
    return result;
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
