#include "engine/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "engine/estep.h"
#include "engine/mstep.h"
#include "engine/storage.h"
#include "numeric/status.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"

namespace torva {
namespace {

// The parameters the E-step reads, with the loadings, specific variances
// and Sigma^-1 B (xbeta, of the factors fitted) that go with them, from the
// fit into c (keep) or back.
void keep_cycle(const Model& m, int g, int p, const std::vector<double>& xb, const std::vector<double>& xd,
                const FitWork& w, const std::vector<double>& xbeta, FitCycle& c) {
    const std::size_t gu = static_cast<std::size_t>(g);
    c.t.assign(m.t.begin(), m.t.begin() + static_cast<std::ptrdiff_t>(gu));
    c.xmu.assign(m.xmu.begin(), m.xmu.begin() + static_cast<std::ptrdiff_t>(gu * p));
    c.xuu.assign(m.xuu.begin(), m.xuu.begin() + static_cast<std::ptrdiff_t>(gu));
    c.xb.assign(xb.begin(), xb.begin() + static_cast<std::ptrdiff_t>(xbeta.size()));
    c.xd.assign(xd.begin(), xd.begin() + static_cast<std::ptrdiff_t>(gu * p));
    c.xvinv = w.xvinv;
    c.xlogdet = w.xlogdet;
    c.xbeta.assign(xbeta.begin(), xbeta.end());
}

void restore_cycle(Model& m, std::vector<double>& xb, std::vector<double>& xd, FitWork& w,
                   std::vector<double>& xbeta, const FitCycle& c) {
    std::copy(c.t.begin(), c.t.end(), m.t.begin());
    std::copy(c.xmu.begin(), c.xmu.end(), m.xmu.begin());
    std::copy(c.xuu.begin(), c.xuu.end(), m.xuu.begin());
    std::copy(c.xb.begin(), c.xb.end(), xb.begin());
    std::copy(c.xd.begin(), c.xd.end(), xd.begin());
    std::copy(c.xvinv.begin(), c.xvinv.end(), w.xvinv.begin());
    std::copy(c.xlogdet.begin(), c.xlogdet.end(), w.xlogdet.begin());
    std::copy(c.xbeta.begin(), c.xbeta.end(), xbeta.begin());
}

}  // namespace

FitResult em(const Data& data, Model& model, const FitOptions& opts, FitWork& w) {
    const int g = model.g;
    std::vector<double>& xb = model.xb;
    std::vector<double>& xd = model.xd;
    const double tol = opts.tol;
    const int itmax = opts.itmax;
    const Faopts& faopts = opts.faopts;
    const int iresamp = opts.iresamp;
    // Random loadings draw from the run's generator: a caller that lends none
    // has made a programming error, caught here rather than at a null pointer.
    if (opts.fsflag == 1.0 && faopts[2] == 1 && w.rng == nullptr)
        throw std::invalid_argument("em: random loadings need the run's generator (FitWork::rng)");
    RunEvents* const ev = opts.events;
    FitResult result;
    int& ier = result.status;
    int& k = result.iterations;

    const int n = data.nind;
    const int p = data.natt;
    const int q = model.nattq;
    const std::size_t pp = packed_size(p);
    const std::size_t ng = static_cast<std::size_t>(n) * g;
    // The caller's loadings and specific variances must hold g components.
    const std::size_t gpq = static_cast<std::size_t>(g) * p * q;
    const std::size_t gp = static_cast<std::size_t>(g) * p;
    if (xb.size() < gpq) xb.resize(gpq, 0.0);
    if (xd.size() < gp) xd.resize(gp, 0.0);
    assign_filled(w.tau, ng, 0.0, opts.exec);
    assign_filled(w.xmahal, model.irobust != 0 ? ng : 0, 0.0, opts.exec);
    w.xvinv.assign(static_cast<std::size_t>(g) * pp, 0.0);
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
    // Sized once: keeping a cycle then copies without allocating.
    w.last.t.reserve(static_cast<std::size_t>(g));
    w.last.xmu.reserve(gp);
    w.last.xuu.reserve(static_cast<std::size_t>(g));
    w.last.xb.reserve(gpq);
    w.last.xd.reserve(gp);
    w.last.xvinv.reserve(w.xvinv.size());
    w.last.xlogdet.reserve(w.xlogdet.size());
    w.last.xbeta.reserve(gpq);
    w.mwork.size(n, g, p, opts.exec);
    w.ework.size(n, g, p, opts.exec);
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
        if (!opts.observer) return;
        outcome.status = ier;
        outcome.completed = completed;
        outcome.iterations = k;
        outcome.loglik = completed ? llk : std::numeric_limits<double>::quiet_NaN();
        const std::size_t done = static_cast<std::size_t>(
            std::max(0, completed ? k : k - 1));
        outcome.trace = std::span<const double>(w.llh).first(std::min(done, w.llh.size()));
        if (completed) {
            outcome.tau = w.tau;
            outcome.tau_store = &w.tau;
        }
        outcome.xb = xb;
        outcome.xd = xd;
        opts.observer->fit_done(data, model, outcome);
    };

    if (ev) ev->setup_started();
    // Loadings and specific variances derived from a covariance matrix that
    // is not finite (values whose squares overflow) would not be numbers:
    // such a start is abandoned before the setup, B and D as they came.
    // Components without weight (empty random-start components) are left
    // to the M-step's test.
    if (opts.fsflag == 1.0) {
        for (int i = 0; i < (model.ncov == 1 ? 1 : g); ++i) {
            if (!(model.t[static_cast<std::size_t>(i)] > 0.0)) continue;
            const auto row = model.xvar.begin() + static_cast<std::ptrdiff_t>(i * pp);
            if (std::all_of(row, row + static_cast<std::ptrdiff_t>(pp), [](double v) { return std::isfinite(v); }))
                continue;
            ier = static_cast<int>(Status::no_finite_loglik);
            if (ev) ev->start_not_finite(i + 1);
            tell(false);
            return result;
        }
    }
    FactorProblem fp{p, qf, model.ncov, model.t, model.xvar, w.rng, model.d_floor, model.stable_logdet};
    w.fwork.stable_logdet = model.stable_logdet;
    StepOutcome setup;
    const FactorFit ff{g, w.xvinv, w.xlogdet, xd, b_fit, beta_fit};
    const SetupSwitches sw{opts.fsflag, iresamp};
    ier = static_cast<int>(model.ncov == 1 ? fsaset2eqcov(fp, ff, faopts, sw, setup) : fsaset2(fp, ff, faopts, sw, setup));
    tell_notes(ev, setup.notes);
    if (ier != 0) {
        result.failure = setup.failure;
        tell_failure(ev, result.failure);
        tell(false);
        return result;
    }

    const bool to_report = opts.iprog == 2 && iresamp == 0;
    if (ev) ev->em_started(to_report);

    // An E-step: its status into ier when it has one (the codes before it
    // stay otherwise), its log-likelihood into llk when it ran.
    auto e_step = [&] {
        Posteriors post{w.tau, w.xmahal};
        const Status es = estep(data, model, Inverses{g, w.xvinv, w.xlogdet}, post, w.ework);
        if (es != Status::ok) ier = static_cast<int>(es);
        if (es == Status::not_positive_definite) return;
        llk = post.loglik;
        if (ev) ev->estep_done(llk);
    };

    // The E-steps of the loop also form the sums of the M-step that follows.
    w.ework.sums = &w.mwork;
    do {
        ++k;
        e_step();
        // A zero determinant in the very first E-step leaves no posterior
        // probabilities and no log-likelihood to carry on with: the fit is
        // abandoned with that status, as after a failed M-step. (ier is 0 on
        // entry to the first E-step, so 2 can only come from it.)
        if (k == 1 && ier == 2) {
            tell(false);
            return result;
        }
        // A log-likelihood that is not a finite number (a density that
        // overflows or is not a number) leaves nothing to go on with. The
        // first ends the fit without results; a later one ends it with the
        // parameters of the iteration before, whose log-likelihood was finite.
        if (!std::isfinite(llk)) {
            if (k == 1) {
                ier = static_cast<int>(Status::no_finite_loglik);
                if (ev) ev->first_loglik_not_finite();
                tell(false);
                return result;
            }
            restore_cycle(model, b_fit, xd, w, beta_fit, w.last);
            ier = static_cast<int>(Status::last_finite_iteration);
            if (ev) ev->loglik_not_finite(k);
            --k;
            break;
        }
        keep_cycle(model, g, p, b_fit, xd, w, beta_fit, w.last);
        ier = static_cast<int>(mstep(data, model, MstepInput{g, w.tau, w.xmahal}, w.a, w.b, w.mwork));
        if (ier > 0) {
            result.failure = w.mwork.failure;
            tell_failure(ev, result.failure);
            tell(false);
            return result;
        }
        w.llh[static_cast<std::size_t>(k - 1)] = llk;
        if (ev) ev->iteration(g, k, llk, std::span<const double>(w.xlogdet).first(static_cast<std::size_t>(g)), to_report);
        if (opts.observer) opts.observer->iteration(g, k, llk);
        if (opts.aitken) {
            const bool done = aitken_converged(k, tol, w.llh);
            if (done || k >= itmax) {
                result.converged = outcome.converged = done;
                break;
            }
        } else if (xit(k, itmax, tol, w.llh) == 1) {
            if (k >= itmax && ev) ev->not_converged(itmax);
            result.converged = outcome.converged = converged(k, tol, w.llh);
            break;
        }
        // Each factor step raises the covariance part of the expected
        // complete-data log-likelihood given this iteration's S; several in
        // a row maximise it further at no cost of a pass over the data.
        for (int step = 0; step < std::max(opts.factor_steps, 1); ++step) {
            ier = static_cast<int>(model.ncov == 1 ? fsamspeqcov(fp, ff, faopts, w.fwork) : fsamsp(fp, ff, faopts, w.fwork));
            tell_notes(ev, w.fwork.outcome.notes);
            if (ier > 0) {
                result.failure = w.fwork.outcome.failure;
                tell_failure(ev, result.failure);
                break;
            }
        }
    } while (ier <= 0);

    result.loglik = w.llh[static_cast<std::size_t>(k - 1)];

    // Final E-step: the last M-step's proportions, means and weights with the
    // inverse covariances of the previous factor step. It may set 2, -53 or
    // -111; otherwise ier keeps its value. No M-step follows, and the weights
    // stay those of the last M-step.
    w.ework.sums = nullptr;
    e_step();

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

bool aitken_converged(int iter, double tol, std::span<const double> llh) {
    constexpr double kAitkenRelativeFloor = 1e-10;
    if (iter < 3) return false;
    const double l2 = llh[static_cast<std::size_t>(iter - 3)];
    const double l1 = llh[static_cast<std::size_t>(iter - 2)];
    const double l0 = llh[static_cast<std::size_t>(iter - 1)];
    const double step = l0 - l1, before = l1 - l2;
    // Changes within the rounding of the sums are no progress either way.
    const double rounding = 1e-13 * std::abs(l0);
    if (std::abs(step) <= rounding) return true;
    if (before == 0.0) return false;
    const double a = step / before;
    if (!(a >= 0.0 && a < 1.0)) return false;
    const double limit = l1 + step / (1.0 - a);
    // An absolute tolerance below the rounding of a sum over many
    // observations asks for digits the sum does not hold: the tolerance is
    // at least 1e-10 of the log-likelihood.
    return std::abs(limit - l0) <= std::max(tol, kAitkenRelativeFloor * std::abs(l0));
}

int xit(int iter, int itmax, double tol, std::span<const double> llh) {
    if (iter <= 10) return 0;
    int result = 0;
    if (iter >= itmax) result = 1;
    const double now = llh[static_cast<std::size_t>(iter - 1)];
    const double before = llh[static_cast<std::size_t>(iter - 11)];
    if (std::abs(tol * before) >= std::abs(now - before)) result = 1;
    return result;
}

FitResult em_lent(State& s, int g, std::vector<double>& xb, std::vector<double>& xd, const FitOptions& opts,
                  FitWork& work) {
    work.rng = &s.rng;
    s.g = g;
    s.xb.swap(xb);
    s.xd.swap(xd);
    FitOptions o = opts;
    o.exec = s.exec;
    o.events = s.events;
    const FitResult r = em(s, s, o, work);
    s.xb.swap(xb);
    s.xd.swap(xd);
    return r;
}

}  // namespace torva
