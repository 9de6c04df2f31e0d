#include "engine/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "engine/dense_passes.h"
#include "engine/estep.h"
#include "engine/mstep.h"
#include "engine/storage.h"
#include "numeric/status.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"

namespace torva {
namespace {

// One fit in hand: what em's steps read and write. b_fit and beta_fit are
// the loadings and Sigma^-1 B of the factors fitted: the model's and the
// work's own, or xb_fit and xbeta_fit when only qf < q columns are fitted.
struct EmFit {
    const Data& data;
    Model& model;
    const FitOptions& opts;
    FitWork& w;
    FitResult& result;
    RunEvents* ev = nullptr;
    int g = 0, n = 0, p = 0, q = 0, qf = 0;
    std::vector<double> xb_fit = {}, xbeta_fit = {};
    std::vector<double>* b_fit = nullptr;
    std::vector<double>* beta_fit = nullptr;
    FactorProblem fp = {};
    FactorFit ff = {};
    FinalFit outcome = {};
    double llk = 0.0;  // the last E-step's log-likelihood
    bool to_report = false;
};

// The parameters the E-step reads, with the loadings, specific variances
// and Sigma^-1 B (of the factors fitted) that go with them, into c.
void keep_cycle(const EmFit& f, FitCycle& c) {
    const Model& m = f.model;
    const std::size_t gu = static_cast<std::size_t>(f.g);
    const std::size_t gp = gu * static_cast<std::size_t>(f.p);
    const std::vector<double>& xbeta = *f.beta_fit;
    c.t.assign(m.t.begin(), m.t.begin() + static_cast<std::ptrdiff_t>(gu));
    c.xmu.assign(m.xmu.begin(), m.xmu.begin() + static_cast<std::ptrdiff_t>(gp));
    c.xuu.assign(m.xuu.begin(), m.xuu.begin() + static_cast<std::ptrdiff_t>(gu));
    c.xb.assign(f.b_fit->begin(), f.b_fit->begin() + static_cast<std::ptrdiff_t>(xbeta.size()));
    c.xd.assign(m.xd.begin(), m.xd.begin() + static_cast<std::ptrdiff_t>(gp));
    c.xvinv = f.w.xvinv;
    c.xlogdet = f.w.xlogdet;
    c.xbeta.assign(xbeta.begin(), xbeta.end());
}

// Those parameters back from c into the fit.
void restore_cycle(EmFit& f, const FitCycle& c) {
    Model& m = f.model;
    std::copy(c.t.begin(), c.t.end(), m.t.begin());
    std::copy(c.xmu.begin(), c.xmu.end(), m.xmu.begin());
    std::copy(c.xuu.begin(), c.xuu.end(), m.xuu.begin());
    std::copy(c.xb.begin(), c.xb.end(), f.b_fit->begin());
    std::copy(c.xd.begin(), c.xd.end(), m.xd.begin());
    std::copy(c.xvinv.begin(), c.xvinv.end(), f.w.xvinv.begin());
    std::copy(c.xlogdet.begin(), c.xlogdet.end(), f.w.xlogdet.begin());
    std::copy(c.xbeta.begin(), c.xbeta.end(), f.beta_fit->begin());
}

// The factors the fit runs on: all q, or the p leading ones when the
// loadings beyond them are 0 and stay so. Loadings of more factors than
// variables that are 0 beyond the first p columns (the eigen-based ones,
// derived here or kept from a start) stay 0 through the factor steps: their
// columns of gamma, theta^-1 - I and the new loadings are 0, and adding
// those zeros changes no sum. The fit then runs on the p leading factors
// only (the q x q matrices of q factors would take q^2 storage and q^3 time
// for nothing), and the loadings and gamma go back to the caller with their
// zero columns: every number written is the same. Random loadings keep all q.
void choose_factors(EmFit& f) {
    const int p = f.p, q = f.q, g = f.g;
    const std::vector<double>& xb = f.model.xb;
    const std::size_t gp = static_cast<std::size_t>(g) * p;
    auto zero_beyond_p = [&] {
        for (std::size_t r = 0; r < gp; ++r)
            for (int k = p; k < q; ++k) {
                const double v = xb[r * static_cast<std::size_t>(q) + k];
                if (v != 0.0 || std::signbit(v)) return false;
            }
        return true;
    };
    const bool derived = f.opts.fsflag == 1.0;
    f.qf = q > p && (derived ? f.opts.faopts[2] != 1 : zero_beyond_p()) ? p : q;
    const int qf = f.qf;
    if (qf < q) {
        f.xb_fit.assign(gp * qf, 0.0);
        f.xbeta_fit.assign(f.xb_fit.size(), 0.0);
        for (std::size_t r = 0; r < gp; ++r)
            std::copy_n(xb.data() + r * static_cast<std::size_t>(q), qf, f.xb_fit.data() + r * static_cast<std::size_t>(qf));
    }
    f.b_fit = qf < q ? &f.xb_fit : &f.model.xb;
    f.beta_fit = qf < q ? &f.xbeta_fit : &f.w.xbeta;
}

// The fitted columns into the caller's q-column layout, the rest 0.
void widen(const EmFit& f, const std::vector<double>& from, std::vector<double>& to) {
    const std::size_t gp = static_cast<std::size_t>(f.g) * f.p;
    const int q = f.q, qf = f.qf;
    for (std::size_t r = 0; r < gp; ++r) {
        const double* src = from.data() + r * static_cast<std::size_t>(qf);
        double* dst = to.data() + r * static_cast<std::size_t>(q);
        std::copy(src, src + qf, dst);
        std::fill(dst + qf, dst + q, 0.0);
    }
}

// Sizes the fit's storage once, so that the iterations allocate nothing,
// and chooses the factors fitted.
void prepare(EmFit& f) {
    FitWork& w = f.w;
    const int g = f.g, n = f.n, p = f.p, q = f.q;
    const std::size_t pp = packed_size(p);
    const std::size_t ng = static_cast<std::size_t>(n) * g;
    // The caller's loadings and specific variances must hold g components.
    const std::size_t gpq = static_cast<std::size_t>(g) * p * q;
    const std::size_t gp = static_cast<std::size_t>(g) * p;
    if (f.model.xb.size() < gpq) f.model.xb.resize(gpq, 0.0);
    if (f.model.xd.size() < gp) f.model.xd.resize(gp, 0.0);
    assign_filled(w.tau, ng, 0.0, f.opts.exec);
    assign_filled(w.xmahal, f.model.irobust != 0 ? ng : 0, 0.0, f.opts.exec);
    w.xvinv.assign(static_cast<std::size_t>(g) * pp, 0.0);
    w.xlogdet.assign(static_cast<std::size_t>(g), 0.0);
    w.xbeta.assign(gpq, 0.0);
    choose_factors(f);
    // The convergence test stops at itmax, but never before iteration 11.
    w.llh.assign(static_cast<std::size_t>(std::max(f.opts.itmax, 11)), 0.0);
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
    w.mwork.size(n, g, p, f.opts.exec);
    w.ework.size(n, g, p, f.opts.exec);
    w.fwork.size(p, f.qf);
    f.outcome.g = g;
}

// The end of the fit, also an early one: the loadings and Sigma^-1 B back in
// the caller's layout, the result's completion, and the observer told.
void tell_end(EmFit& f, bool completed) {
    if (f.qf < f.q) {
        widen(f, f.xb_fit, f.model.xb);
        widen(f, f.xbeta_fit, f.w.xbeta);
    }
    FitResult& result = f.result;
    result.completed = completed;
    if (completed) result.final_loglik = f.llk;
    if (!f.opts.observer) return;
    FinalFit& outcome = f.outcome;
    const int k = result.iterations;
    outcome.status = result.status;
    outcome.completed = completed;
    outcome.iterations = k;
    outcome.passes = result.passes;
    outcome.loglik = completed ? f.llk : std::numeric_limits<double>::quiet_NaN();
    const std::size_t done = static_cast<std::size_t>(std::max(0, completed ? k : k - 1));
    outcome.trace = std::span<const double>(f.w.llh).first(std::min(done, f.w.llh.size()));
    if (completed) {
        outcome.tau = f.w.tau;
        outcome.tau_store = &f.w.tau;
    }
    outcome.xb = f.model.xb;
    outcome.xd = f.model.xd;
    f.opts.observer->fit_done(f.data, f.model, outcome);
}

// Loadings and specific variances derived from a covariance matrix that is
// not finite (values whose squares overflow) would not be numbers: such a
// start is abandoned before the setup (false, status 3), B and D as they
// came. Components without weight (empty random-start components) are
// left to the M-step's test.
bool start_finite(EmFit& f) {
    if (f.opts.fsflag != 1.0) return true;
    const Model& model = f.model;
    const std::size_t pp = packed_size(f.p);
    for (int i = 0; i < (model.ncov == 1 ? 1 : f.g); ++i) {
        if (!(model.t[static_cast<std::size_t>(i)] > 0.0)) continue;
        const auto row = model.xvar.begin() + static_cast<std::ptrdiff_t>(i * pp);
        if (std::all_of(row, row + static_cast<std::ptrdiff_t>(pp), [](double v) { return std::isfinite(v); }))
            continue;
        f.result.status = static_cast<int>(Status::no_finite_loglik);
        if (f.ev) f.ev->start_not_finite(i + 1);
        return false;
    }
    return true;
}

// The initial factor setup (B, D, Sigma^-1, log|Sigma| from the starting
// values); false, with its status and failure told, when it failed.
bool initial_setup(EmFit& f) {
    Model& model = f.model;
    f.fp = FactorProblem{f.p, f.qf, model.ncov, model.t, model.xvar, f.w.rng, model.d_floor, model.stable_logdet};
    f.w.fwork.stable_logdet = model.stable_logdet;
    f.ff = FactorFit{f.g, f.w.xvinv, f.w.xlogdet, model.xd, *f.b_fit, *f.beta_fit};
    StepOutcome setup;
    const SetupSwitches sw{f.opts.fsflag, f.opts.iresamp};
    f.result.status = static_cast<int>(model.ncov == 1 ? fsaset2eqcov(f.fp, f.ff, f.opts.faopts, sw, setup)
                                                       : fsaset2(f.fp, f.ff, f.opts.faopts, sw, setup));
    tell_notes(f.ev, setup.notes);
    if (f.result.status == 0) return true;
    f.result.failure = setup.failure;
    tell_failure(f.ev, f.result.failure);
    return false;
}

// An E-step's status into the result when it has one (the codes before it
// stay otherwise), its log-likelihood into llk when it ran.
void take_estep(EmFit& f, Status es, const Posteriors& post) {
    if (es != Status::ok) f.result.status = static_cast<int>(es);
    if (es == Status::not_positive_definite) return;
    f.llk = post.loglik;
    if (f.ev) f.ev->estep_done(f.llk);
}

// What an iteration does after its pass.
enum class AfterPass { update, stop, end_fit };

// The tests on a pass's log-likelihood. A zero determinant in the very
// first E-step leaves no posterior probabilities and no log-likelihood to
// carry on with: the fit is abandoned with that status (end_fit), as after
// a failed M-step. A log-likelihood that is not a finite number (a density
// that overflows or is not a number) leaves nothing to go on with: the
// first ends the fit without results (status 3); a later one ends the
// iterations (stop) with the parameters of the iteration before, whose
// log-likelihood was finite (status -3).
AfterPass test_pass(EmFit& f) {
    int& k = f.result.iterations;
    // (The status is 0 on entry to the first E-step, so 2 can only come from it.)
    if (k == 1 && f.result.status == static_cast<int>(Status::not_positive_definite)) return AfterPass::end_fit;
    if (std::isfinite(f.llk)) return AfterPass::update;
    if (k == 1) {
        f.result.status = static_cast<int>(Status::no_finite_loglik);
        if (f.ev) f.ev->first_loglik_not_finite();
        return AfterPass::end_fit;
    }
    restore_cycle(f, f.w.last);
    f.result.status = static_cast<int>(Status::last_finite_iteration);
    if (f.ev) f.ev->loglik_not_finite(k);
    --k;
    return AfterPass::stop;
}

// The update from the merged statistics of the pass: proportions, nu and
// means, then the scatter pass about the new means and the covariance
// matrices. Its status replaces the E-step's warnings (ok, or 22 with the
// failure). A later E-step that met a zero determinant formed nothing: the
// M-step then sums the moments of the posteriors before it itself.
Status update(EmFit& f, const MomentsPass& pass) {
    FitWork& w = f.w;
    const MstepInput in{f.g, w.tau, w.xmahal};
    if (pass.totals.values.empty()) {
        const Status st = mstep(f.data, f.model, in, w.a, w.b, w.mwork);
        f.result.status = static_cast<int>(st);
        if (st != Status::ok) f.result.failure = w.mwork.failure;
        return st;
    }
    const Status st = update_moments(f.data, f.model, in, pass.totals, {w.a, w.b}, w.mwork);
    f.result.status = static_cast<int>(st);
    if (st != Status::ok) {
        f.result.failure = w.mwork.failure;
        return st;
    }
    const ScatterStatistics scatter = scatter_pass(f.data, f.model, in, w.a, w.mwork);
    update_covariances(f.data, f.model, scatter, w.a, w.mwork);
    return st;
}

// The iteration's log-likelihood recorded and told, then the stopping
// test: true when the iterations end (converged, or at itmax).
bool stopping_test(EmFit& f, bool may_test = true) {
    const FitOptions& opts = f.opts;
    FitWork& w = f.w;
    const int k = f.result.iterations;
    const int used = f.result.passes;
    w.llh[static_cast<std::size_t>(k - 1)] = f.llk;
    if (f.ev)
        f.ev->iteration(f.g, k, f.llk, std::span<const double>(w.xlogdet).first(static_cast<std::size_t>(f.g)),
                        f.to_report);
    if (opts.observer) opts.observer->iteration(f.g, k, f.llk);
    if (opts.aitken) {
        const bool done = may_test && aitken_converged(k, opts.tol, w.llh);
        if (!done && used < opts.itmax) return false;
        f.result.converged = f.outcome.converged = done;
        return true;
    }
    if (xit(k, opts.itmax, opts.tol, w.llh) != 1) return false;
    if (k >= opts.itmax && f.ev) f.ev->not_converged(opts.itmax);
    f.result.converged = f.outcome.converged = converged(k, opts.tol, w.llh);
    return true;
}

// The factor steps of an iteration. Each raises the covariance part of the
// expected complete-data log-likelihood given this iteration's S; several
// in a row maximise it further at no cost of a pass over the data. A
// failed one ends them with its status and failure told.
void factor_steps(EmFit& f) {
    for (int step = 0; step < std::max(f.opts.factor_steps, 1); ++step) {
        f.result.status = static_cast<int>(factor_update(f.fp, f.ff, f.opts.faopts, f.w.fwork));
        tell_notes(f.ev, f.w.fwork.outcome.notes);
        if (f.result.status > 0) {
            f.result.failure = f.w.fwork.outcome.failure;
            tell_failure(f.ev, f.result.failure);
            break;
        }
    }
}

// The iterations: pass (merged as it goes), update, stopping test, factor
// step, until the test holds or a step fails. False when the fit ended
// early (its end told); true when the final E-step is to follow.
bool iterate(EmFit& f) {
    FitWork& w = f.w;
    do {
        ++f.result.iterations;
        ++f.result.passes;
        Posteriors post{w.tau, w.xmahal};
        const MomentsPass pass = moments_pass(f.data, f.model, Inverses{f.g, w.xvinv, w.xlogdet}, post,
                                              {w.ework, w.mwork});
        take_estep(f, pass.status, post);
        const AfterPass next = test_pass(f);
        if (next == AfterPass::end_fit) return false;
        if (next == AfterPass::stop) break;
        keep_cycle(f, w.last);
        if (update(f, pass) != Status::ok) {
            tell_failure(f.ev, f.result.failure);
            return false;
        }
        if (stopping_test(f)) break;
        factor_steps(f);
    } while (f.result.status <= 0);
    return true;
}

// The squared iteration (SQUAREM) over the ECM map F of one pass, update and
// factor steps. A cycle: the passes at theta0 and theta1 = F(theta0) give
// theta2 = F(theta1); with r = theta1 - theta0, v = theta2 - 2 theta1 +
// theta0 and alpha = -||r|| / ||v|| (at most -1, at least -step_max), the
// point theta0 - 2 alpha r + alpha^2 v, on a scale free of constraints (log
// proportions renormalised, log D, log nu; means and loadings as they are),
// is the start of the next cycle's pass, and F of it its theta0. Its
// log-likelihood joins the trace only when it is at least theta1's (the
// last of the trace, as theta2's would cost a pass): otherwise the cycle
// goes on from theta2 and the pass is counted as a pass only. The trace
// then never falls, and its last three points before each test, ending at
// a theta1, are three plain iterations in a row: the Aitken test reads
// those, and holds only when the trace also gained no more than the
// tolerance since the last test (a cycle), and the last plain step, carried
// on at the ratio the plain iterations had when extrapolation began (the
// rate of their slowest direction), adds no more than the tolerance either:
// a jump is followed by an iteration or two whose own ratio says little
// about the distance left. Extrapolation begins once the plain iterations
// are steady (steady). At alpha = -1 the point is theta2.
struct Squarem {
    FitCycle theta0, theta1, theta2;
    double step_max = 1.0;  // the bound of |alpha|: x4 after a step at it, /4 after a refusal
    double alpha = -1.0;    // the last extrapolation's
    double tested = -std::numeric_limits<double>::infinity();  // the log-likelihood at the last test
    bool settled = false;   // the plain iterations were once found steady: extrapolate from then on
    double ratio = -1.0;    // the last cycle's ratio of plain steps (l_k - l_k-1) / (l_k-1 - l_k-2)
    enum Phase { at_theta0, at_theta1, at_extrapolated } phase = at_theta0;
};

// The scale the extrapolation works on: log of proportions, D and nu
// (those at 0 or below, and nu of normal components, are not moved).
struct ScaledParts {
    std::vector<double>& x0;
    const std::vector<double>& x1;
    const std::vector<double>& x2;
    bool log;
};

// theta' = theta0 - 2 alpha r + alpha^2 v of one part, into x0.
void extrapolate_part(const ScaledParts& part, double alpha) {
    for (std::size_t j = 0; j < part.x0.size(); ++j) {
        const double a = part.x0[j], b = part.x1[j], c = part.x2[j];
        if (part.log && !(a > 0.0 && b > 0.0 && c > 0.0)) {
            part.x0[j] = c;
            continue;
        }
        const double u = part.log ? std::log(a) : a, v1 = part.log ? std::log(b) : b, w = part.log ? std::log(c) : c;
        const double r = v1 - u, v = w - 2.0 * v1 + u;
        const double y = u - 2.0 * alpha * r + alpha * alpha * v;
        part.x0[j] = part.log ? std::exp(y) : y;
    }
}

// ||r||^2 and ||v||^2 of one part, added to rv.
void part_norms(const ScaledParts& part, double rv[2]) {
    for (std::size_t j = 0; j < part.x0.size(); ++j) {
        const double a = part.x0[j], b = part.x1[j], c = part.x2[j];
        if (part.log && !(a > 0.0 && b > 0.0 && c > 0.0)) continue;
        const double u = part.log ? std::log(a) : a, v1 = part.log ? std::log(b) : b, w = part.log ? std::log(c) : c;
        const double r = v1 - u, v = w - 2.0 * v1 + u;
        rv[0] += r * r;
        rv[1] += v * v;
    }
}

// The extrapolated point of the cycle into the fit (its Sigma^-1 and
// log|Sigma| formed from B and D, D kept at its floor): true; false, with
// the fit at theta2, when there is no step to take (v = 0, or a value not
// finite) or Sigma cannot be inverted.
bool extrapolate(EmFit& f, Squarem& sq) {
    FitCycle& x0 = sq.theta0;
    const FitCycle &x1 = sq.theta1, &x2 = sq.theta2;
    const bool robust = f.model.irobust != 0;
    const ScaledParts parts[] = {{x0.t, x1.t, x2.t, true},   {x0.xmu, x1.xmu, x2.xmu, false},
                                 {x0.xuu, x1.xuu, x2.xuu, true}, {x0.xb, x1.xb, x2.xb, false},
                                 {x0.xd, x1.xd, x2.xd, true}};
    double rv[2] = {0.0, 0.0};
    for (const ScaledParts& part : parts)
        if (robust || &part.x0 != &x0.xuu) part_norms(part, rv);
    if (!(rv[1] > 0.0) || !std::isfinite(rv[0]) || !std::isfinite(rv[1])) return false;
    sq.alpha = std::clamp(-std::sqrt(rv[0] / rv[1]), -sq.step_max, -1.0);
    for (const ScaledParts& part : parts)
        if (robust || &part.x0 != &x0.xuu) extrapolate_part(part, sq.alpha);
    double sum = 0.0;
    for (double t : x0.t) sum += t;
    for (double& t : x0.t) t /= sum;
    const auto finite = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    if (!finite(x0.t) || !finite(x0.xmu) || !finite(x0.xuu) || !finite(x0.xb) || !finite(x0.xd)) {
        restore_cycle(f, x2);
        return false;
    }
    // Sigma^-1 B is the next factor step's own to form: it keeps theta2's.
    x0.xvinv = x2.xvinv;
    x0.xlogdet = x2.xlogdet;
    x0.xbeta = x2.xbeta;
    restore_cycle(f, x0);
    Model& m = f.model;
    floor_specific(f.p, f.g, m.d_floor, m.xd);
    const Status st = fsasigma(f.p, f.qf, SigmaFactors{0, f.g, m.xd, *f.b_fit}, f.w.xlogdet, f.w.xvinv, f.w.fwork);
    if (st == Status::ok) return true;
    restore_cycle(f, x2);
    return false;
}

// The pass at an extrapolated point: true when its log-likelihood is a
// number at least the trace's last (the point accepted, step_max raised when
// alpha met it); otherwise the fit back at theta2 and step_max lowered.
bool accept_extrapolated(EmFit& f, Squarem& sq, Status es, const Posteriors& post) {
    const int k = f.result.iterations;
    const double last = f.w.llh[static_cast<std::size_t>(k - 1)];
    if (es != Status::not_positive_definite && std::isfinite(post.loglik) && post.loglik >= last) {
        if (sq.alpha <= -sq.step_max) sq.step_max *= 4.0;
        return true;
    }
    sq.step_max = std::max(1.0, sq.step_max / 4.0);
    restore_cycle(f, sq.theta2);
    return false;
}

// Whether the plain iterations have settled into their linear approach to a
// limit: the ratio of the last two steps (three plain points, the trace's
// last) lies in (0, 1) and within kSteadyRatio of the last cycle's; once so,
// always so. Early on, an extrapolation could carry the fit into the basin
// of another maximum than the plain iteration's (crabs, g = 4, q = 1 from
// k-means: 1711.49 against 1716.15); in the linear approach it shortens it.
bool steady(const EmFit& f, Squarem& sq) {
    constexpr double kSteadyRatio = 0.01;
    const int k = f.result.iterations;
    if (sq.settled) return true;
    if (k < 3) return false;
    const double l0 = f.w.llh[static_cast<std::size_t>(k - 1)], l1 = f.w.llh[static_cast<std::size_t>(k - 2)],
                 l2 = f.w.llh[static_cast<std::size_t>(k - 3)];
    const double a = (l0 - l1) / (l1 - l2);
    const bool settled = a > 0.0 && a < 1.0 && std::abs(a - sq.ratio) <= kSteadyRatio;
    sq.ratio = a;
    sq.settled = settled;
    return settled;
}

// iterate under SQUAREM (FitOptions::squarem): the same pass, update and
// factor steps, the cycle of Squarem around them; itmax counts passes. An
// extrapolation is tried only with two passes left, so that the last pass
// is never at a point refused.
bool iterate_squarem(EmFit& f) {
    FitWork& w = f.w;
    Squarem sq;
    do {
        ++f.result.passes;
        Posteriors post{w.tau, w.xmahal};
        const MomentsPass pass = moments_pass(f.data, f.model, Inverses{f.g, w.xvinv, w.xlogdet}, post,
                                              {w.ework, w.mwork});
        if (sq.phase == Squarem::at_extrapolated && !accept_extrapolated(f, sq, pass.status, post)) {
            sq.phase = Squarem::at_theta0;
            continue;
        }
        ++f.result.iterations;
        take_estep(f, pass.status, post);
        const AfterPass next = test_pass(f);
        if (next == AfterPass::end_fit) return false;
        if (next == AfterPass::stop) break;
        keep_cycle(f, w.last);
        if (update(f, pass) != Status::ok) {
            tell_failure(f.ev, f.result.failure);
            return false;
        }
        const bool at_theta1 = sq.phase == Squarem::at_theta1;
        bool small_gain = false;
        if (at_theta1) {
            const double tol = std::max(f.opts.tol, 1e-10 * std::abs(f.llk));
            const int k = f.result.iterations;
            const double step = k >= 2 ? f.llk - w.llh[static_cast<std::size_t>(k - 2)] : 0.0;
            const double rate = sq.settled ? sq.ratio : 0.0;
            small_gain = f.llk - sq.tested <= tol && step * rate / (1.0 - rate) <= tol;
            sq.tested = f.llk;
        }
        if (stopping_test(f, at_theta1 && small_gain)) break;
        factor_steps(f);
        if (f.result.status > 0) break;
        if (sq.phase == Squarem::at_theta0) {
            sq.theta0 = w.last;
            sq.phase = Squarem::at_theta1;
        } else if (at_theta1) {
            sq.theta1 = w.last;
            keep_cycle(f, sq.theta2);
            const bool room = f.result.passes <= f.opts.itmax - 2;
            sq.phase = room && steady(f, sq) && extrapolate(f, sq) ? Squarem::at_extrapolated : Squarem::at_theta0;
        } else {
            sq.phase = Squarem::at_theta0;
        }
    } while (f.result.status <= 0);
    return true;
}

// Final E-step: the last M-step's proportions, means and weights with the
// inverse covariances of the previous factor step. It may set 2, -53 or
// -111; otherwise the status keeps its value. No M-step follows, and the
// weights stay those of the last M-step.
void final_estep(EmFit& f) {
    FitWork& w = f.w;
    Posteriors post{w.tau, w.xmahal};
    const Status es = estep(f.data, f.model, Inverses{f.g, w.xvinv, w.xlogdet}, post, w.ework);
    take_estep(f, es, post);
}

}  // namespace

FitResult em(const Data& data, Model& model, const FitOptions& opts, FitWork& w) {
    // Random loadings draw from the run's generator: a caller that lends none
    // has made a programming error, caught here rather than at a null pointer.
    if (opts.fsflag == 1.0 && opts.faopts[2] == 1 && w.rng == nullptr)
        throw std::invalid_argument("em: random loadings need the run's generator (FitWork::rng)");
    FitResult result;
    EmFit f{data, model, opts, w, result};
    f.ev = opts.events;
    f.g = model.g;
    f.n = data.nind;
    f.p = data.natt;
    f.q = model.nattq;
    prepare(f);

    if (f.ev) f.ev->setup_started();
    if (!start_finite(f) || !initial_setup(f)) {
        tell_end(f, false);
        return result;
    }
    f.to_report = opts.iprog == 2 && opts.iresamp == 0;
    if (f.ev) f.ev->em_started(f.to_report);

    const bool ran = opts.squarem && opts.aitken ? iterate_squarem(f) : iterate(f);
    if (!ran) {
        tell_end(f, false);
        return result;
    }
    result.loglik = w.llh[static_cast<std::size_t>(result.iterations - 1)];
    final_estep(f);

    // The step work storage is not needed for the results: give it back
    // before the report is formed.
    w.ework = EstepWork();
    w.mwork = MstepWork();
    w.xmahal = std::vector<double>();

    tell_end(f, true);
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
