#include "engine/tfree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <cminpack.h>

namespace torva {

namespace {

constexpr double kSolverTol = nu_root::kSolverTol;
// Smallest nu the equations accept; a trial point below it is moved up to it.
constexpr double kNuFloor = nu_root::kFloor;

// AS 103 constants, single-precision values widened.
constexpr double kPsiSmall = static_cast<double>(1e-5f);
constexpr double kPsiRecur = static_cast<double>(8.5f);
constexpr double kPsiS3 = static_cast<double>(8.3333333e-2f);    // 1/12
constexpr double kPsiS4 = static_cast<double>(8.333333333e-3f);  // 1/120
constexpr double kPsiS5 = static_cast<double>(3.968253968e-3f);  // 1/252
constexpr double kMinusEuler = static_cast<double>(-0.5772156649f);

// The solver hands the trial point as const double*, but every array it passes
// (the caller's x, its own trial vector and the point it perturbs for the
// forward-difference Jacobian) is a non-const object, so writing through the
// cast is defined. The write is how the equations keep nu positive: the
// clamped value becomes the solver's trial point.
inline void clamp_trial_point(const double* x, int i) {
    const_cast<double*>(x)[i] = kNuFloor;
}

// Adds component i's terms at nu to sum, observation by observation:
// tau_ji [log(nu/2) - psi(nu/2) + 1 + log u_ji - u_ji + psi(c/2) - log(c/2)]
// with c = nu_old + p. The digamma values and the logarithms of nu and c do
// not change with j, so they are evaluated once; the per-observation sum
// keeps its order of operations. False, with sum unchanged, when a digamma
// argument is not positive.
bool add_terms(const TfreeWork& w, int i, double nu, double c, double& sum) {
    const std::size_t G = w.xuuold.size();
    int fa = 0;
    int fb = 0;
    const double a = digama(nu / 2.0, fa);
    const double b = digama(c / 2.0, fb);
    if (fa > 0 || fb > 0) return false;
    const double lead = std::log(nu / 2.0) - a + 1.0;
    const double lc = std::log(c / 2.0);
    for (int j = 0; j < w.tnind; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * G + static_cast<std::size_t>(i);
        const double u = w.utemp[at];
        sum = sum + w.wtemp[at] * (lead + (std::log(u) - u) + b - lc);
    }
    return true;
}

// Residual of one equation at nu, without the clamp: component e's (e >= 0,
// as teq forms it) or the common one (e < 0, as teq0 forms it); NaN when a
// digamma argument is not positive.
double residual(const TfreeWork& w, int e, double nu) {
    double sum = 0.0;
    if (w.tnind <= 0) return sum;
    if (e >= 0) {
        if (!add_terms(w, e, nu, w.xuuold[e] + w.tnatt, sum)) return std::nan("");
        return sum;
    }
    for (int i = 0; i < w.ngtemp; ++i)
        if (!add_terms(w, i, nu, w.xuuold[0] + w.tnatt, sum)) return std::nan("");
    return sum;
}

// The residual of each equation falls as its nu grows, from +infinity near 0
// to a negative value (or 0 for a component without weight) as nu grows
// without bound, so it has one root. The equations take nu from the clamp
// up: a root below it (components with observations at their mean, whose
// t-weights are huge) leaves the clamp, or any nu below it, as the answer.
bool is_answer(const TfreeWork& w, int e, double nu) {
    return nu_root::is_answer([&](double v) { return residual(w, e, v); }, nu);
}

double bisect_root(const TfreeWork& w, int e, double from) {
    return nu_root::bisect([&](double v) { return residual(w, e, v); }, from);
}

}  // namespace

double digama(double y, int& ifault) {
    ifault = 1;
    if (y <= 0.0) return 0.0;
    ifault = 0;
    if (y <= kPsiSmall) return kMinusEuler - 1.0 / y;
    double d = 0.0;
    while (y < kPsiRecur) {
        d = d - 1.0 / y;
        y = y + 1.0;
    }
    double r = 1.0 / y;
    d = d + std::log(y) - 0.5 * r;
    r = r * r;
    return d - r * (kPsiS3 - r * (kPsiS4 - r * kPsiS5));
}

// Component i's equation for each i < m. The clamp test comes before the
// first observation (as the per-observation test would), and not at all
// when there are no observations. When the clamp ends the call, the
// residuals of the components after i keep whatever the solver's array held.
int teq(void* work, int m, const double* x, double* f, int iflag) {
    const TfreeWork& w = *static_cast<const TfreeWork*>(work);
    const int n = w.tnind;
    for (int i = 0; i < m; ++i) {
        f[i] = 0.0;
        if (n <= 0) continue;
        if (x[i] <= kNuFloor) {
            clamp_trial_point(x, i);
            return 1;
        }
        iflag = 0;
        double sum = 0.0;
        if (!add_terms(w, i, x[i], w.xuuold[i] + w.tnatt, sum)) return iflag;
        f[i] = sum;
    }
    return iflag;
}

// Common nu: the same bracket summed over every component and observation,
// with nu_old of component 0 standing for all components.
int teq0(void* work, int /*m*/, const double* x, double* f, int iflag) {
    const TfreeWork& w = *static_cast<const TfreeWork*>(work);
    const int n = w.tnind;
    const int g = w.ngtemp;
    f[0] = 0.0;
    if (n <= 0 || g <= 0) return iflag;
    if (x[0] <= kNuFloor) {
        clamp_trial_point(x, 0);
        return 1;
    }
    iflag = 0;
    const double c = w.xuuold[0] + w.tnatt;
    double sum = 0.0;
    for (int i = 0; i < g; ++i)
        if (!add_terms(w, i, x[0], c, sum)) return iflag;
    f[0] = sum;
    return iflag;
}

std::int64_t solver_work_size(std::int64_t m) { return m * (3 * m + 13) / 2; }

bool solver_takes(std::int64_t m) {
    return m >= 1 && m <= 100000 && m * (3 * m + 13) <= std::numeric_limits<int>::max();
}

int nu_equations(int irobust, int g) { return irobust == 3 ? 1 : g; }

void tfree(Model& model, int n, int p, int g, std::span<const double> tau) {
    TfreeWork& w = model.tfree;
    const std::size_t G = static_cast<std::size_t>(model.G);
    const std::size_t cells = checked_size(n, model.G);
    if (w.wtemp.size() < cells) w.wtemp.resize(cells);
    if (w.utemp.size() < cells) w.utemp.resize(cells);
    if (w.xuuold.size() != G) w.xuuold.resize(G);

    w.ngtemp = g;
    for (int i = 0; i < g; ++i) {
        w.xuuold[i] = model.xuu[i];
        for (int j = 0; j < n; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * G + static_cast<std::size_t>(i);
            w.utemp[at] = model.u[at];
            w.wtemp[at] = tau[static_cast<std::size_t>(j) * g + i];
        }
    }
    w.tnind = n;
    w.tnatt = p;

    // Work area for the equations solved (one under a common nu). Kept in the
    // work area, so that the update allocates only when g grows.
    const int m = nu_equations(model.irobust, g);
    if (!solver_takes(m)) throw std::bad_alloc();
    const std::size_t wa_size = static_cast<std::size_t>(solver_work_size(m));
    const int lwa = static_cast<int>(wa_size);
    if (w.wa.size() < wa_size) w.wa.resize(wa_size);
    if (w.fvec.size() < static_cast<std::size_t>(m)) w.fvec.resize(static_cast<std::size_t>(m));
    std::fill(w.wa.begin(), w.wa.begin() + static_cast<std::ptrdiff_t>(wa_size), 0.0);
    std::fill(w.fvec.begin(), w.fvec.begin() + m, 0.0);
    // The solver's outcome code is not examined: its last point is the new nu
    // (the next E-step caps nu at 300) when it is a root. It is not always
    // one: a step that goes to nu <= 0 is moved to the clamp, where the
    // equations answer 0, which the solver can take for a root; a nu at the
    // clamp gives the component a density so flat that the log-likelihood
    // falls. An answer that is not a root is replaced by the root found by
    // bisection from the component's previous nu (each equation has one).
    if (model.irobust == 3) {
        double x = model.xuu[0];
        (void)hybrd1(teq0, &w, 1, &x, w.fvec.data(), kSolverTol, w.wa.data(), lwa);
        if (!is_answer(w, -1, x) && std::isfinite(w.xuuold[0]) && w.xuuold[0] > 0.0)
            x = bisect_root(w, -1, w.xuuold[0]);
        for (int i = 0; i < g; ++i) model.xuu[i] = x;
    } else {
        (void)hybrd1(teq, &w, g, model.xuu.data(), w.fvec.data(), kSolverTol, w.wa.data(), lwa);
        for (int i = 0; i < g; ++i) {
            if (!is_answer(w, i, model.xuu[i]) && std::isfinite(w.xuuold[i]) && w.xuuold[i] > 0.0)
                model.xuu[i] = bisect_root(w, i, w.xuuold[i]);
        }
    }
    // A solve that wanders off to a negative or non-finite nu (nearly singular
    // components, a component without weight) would turn the next E-step into
    // NaN; such a component keeps the nu it had before this update.
    for (int i = 0; i < g; ++i) {
        if (!(std::isfinite(model.xuu[i]) && model.xuu[i] > 0.0)) model.xuu[i] = w.xuuold[i];
    }
}

}  // namespace torva
