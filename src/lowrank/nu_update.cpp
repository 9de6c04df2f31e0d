/*
 * Re-estimates the degrees of freedom nu of t components as the zero of a digamma equation, one
 * equation per component or a single one summed over the components. update_nu keeps the old nu,
 * runs MINPACK's hybrd1 on equations, then puts each result to is_answer and bisects from the old
 * value where it is refused. Solver, check and bisection evaluate the same residual.
 */
#include "lowrank/nu_update.h"

#include <cmath>
#include <cstddef>

#include <cminpack.h>

#include "engine/tfree.h"

namespace torva::lowrank {
namespace {

constexpr double kSolverTol = nu_root::kSolverTol;
constexpr double kNuFloor = nu_root::kFloor;

struct Equations {
    int p = 0;
    bool common = false;
    const std::vector<double>* tau_sum = nullptr;
    const std::vector<double>* tlog = nullptr;
    std::vector<double> old;  // nu before the update
};

// Component i's terms at nu into sum: tau_sum (log(nu/2) - psi(nu/2) + 1 +
// psi(c/2) - log(c/2)) + tlog, c = nu_old + p; false when a digamma
// argument is not positive.
bool add_terms(const Equations& e, std::size_t i, double nu, double c, double& sum) {
    int fa = 0, fb = 0;
    const double a = digama(nu / 2.0, fa);
    const double b = digama(c / 2.0, fb);
    if (fa > 0 || fb > 0) return false;
    const double lead = std::log(nu / 2.0) - a + 1.0;
    sum += (*e.tau_sum)[i] * (lead + b - std::log(c / 2.0)) + (*e.tlog)[i];
    return true;
}

// A negative eq selects the summed equation of a common nu, where old[0] serves for every
// component; NaN reports a failed digamma.
double residual(const Equations& e, int eq, double nu) {
    double sum = 0.0;
    if (eq >= 0) {
        const std::size_t i = static_cast<std::size_t>(eq);
        return add_terms(e, i, nu, e.old[i] + e.p, sum) ? sum : std::nan("");
    }
    for (std::size_t i = 0; i < e.tau_sum->size(); ++i)
        if (!add_terms(e, i, nu, e.old[0] + e.p, sum)) return std::nan("");
    return sum;
}

int equations(void* work, int m, const double* x, double* f, int iflag) {
    const Equations& e = *static_cast<const Equations*>(work);
    for (int i = 0; i < m; ++i) {
        // This zero stands when the trial is raised to the floor or the residual is NaN, so the
        // solver may take such a point for a root; hence the is_answer test afterwards.
        f[i] = 0.0;
        if (x[i] <= kNuFloor) {
            // The solver's trial vectors are its own writable arrays.
            const_cast<double*>(x)[i] = kNuFloor;
            return 1;
        }
        iflag = 0;
        const double r = residual(e, e.common ? -1 : i, x[i]);
        if (std::isnan(r)) return iflag;
        f[i] = r;
    }
    return iflag;
}

bool is_answer(const Equations& e, int eq, double nu) {
    return nu_root::is_answer([&](double v) { return residual(e, eq, v); }, nu);
}

double bisect_root(const Equations& e, int eq, double from) {
    return nu_root::bisect([&](double v) { return residual(e, eq, v); }, from);
}

}  // namespace

void update_nu(Nu option, int p, const std::vector<double>& tau_sum, const std::vector<double>& tlog,
               std::vector<double>& nu) {
    // Options none and fixed leave nu untouched; moments is solved per component here.
    if (option != Nu::per_component && option != Nu::common && option != Nu::moments) return;
    Equations e;
    e.p = p;
    e.common = option == Nu::common;
    e.tau_sum = &tau_sum;
    e.tlog = &tlog;
    // Copied before hybrd1 overwrites nu in place: c = old + p must stay constant during the
    // solve, and both fallbacks need the old values.
    e.old = nu;
    const int g = static_cast<int>(nu.size());
    const int m = e.common ? 1 : g;
    // hybrd1 requires at least m (3m + 13) / 2 doubles of workspace: m = 3 needs 33 and gets 34.
    std::vector<double> wa(static_cast<std::size_t>(m) * (3 * static_cast<std::size_t>(m) + 13) / 2 + 1, 0.0);
    std::vector<double> fvec(static_cast<std::size_t>(m), 0.0);
    if (e.common) {
        double x = nu[0];
        (void)hybrd1(equations, &e, 1, &x, fvec.data(), kSolverTol, wa.data(), static_cast<int>(wa.size()));
        if (!is_answer(e, -1, x) && std::isfinite(e.old[0]) && e.old[0] > 0.0) x = bisect_root(e, -1, e.old[0]);
        for (double& v : nu) v = x;
    } else {
        (void)hybrd1(equations, &e, g, nu.data(), fvec.data(), kSolverTol, wa.data(), static_cast<int>(wa.size()));
        for (int i = 0; i < g; ++i) {
            const std::size_t iu = static_cast<std::size_t>(i);
            if (!is_answer(e, i, nu[iu]) && std::isfinite(e.old[iu]) && e.old[iu] > 0.0)
                nu[iu] = bisect_root(e, i, e.old[iu]);
        }
    }
    // An entry still not finite or not above 0 returns to its value before the update.
    for (std::size_t i = 0; i < nu.size(); ++i)
        if (!(std::isfinite(nu[i]) && nu[i] > 0.0)) nu[i] = e.old[i];
}

}  // namespace torva::lowrank
