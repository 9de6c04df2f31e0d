// Degrees-of-freedom update of t components: one equation per component
// (options 2 and 4, teq) or one common equation (option 3, teq0), solved with
// MINPACK's hybrd1 from the current xuu. The work area model.tfree is filled
// first and reaches the equations through the solver's user pointer.
// digama: psi(y) by AS 103; ifault 1 (and 0 returned) when y <= 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "engine/model_state.h"

namespace torva {

// The degrees-of-freedom equations' solving rules, shared by every nu update:
// the solver's tolerance, the clamp (the smallest nu the equations accept),
// how an answer of the solver is tested and how a root is found by bisection
// when it fails. residual(nu) is one equation's left side, falling through
// its root.
namespace nu_root {

inline constexpr double kSolverTol = static_cast<double>(1e-12f);
inline constexpr double kFloor = static_cast<double>(1e-5f);
// An answer is kept when the residual changes sign within kWidth of it on
// either side, or when it lies at or below the clamp with a residual that is
// not positive there.
inline constexpr double kWidth = 1e-6;
// The bisection's search for a bracket stops at a nu far beyond the E-step's
// cap of 300.
inline constexpr double kSearchTop = 1e10;

template <class Residual>
bool is_answer(const Residual& residual, double nu) {
    if (!(std::isfinite(nu) && nu > 0.0)) return false;
    if (nu <= kFloor) return residual(nu) <= 0.0;
    const double below = residual(nu * (1.0 - kWidth));
    const double above = residual(nu * (1.0 + kWidth));
    return below >= 0.0 && above <= 0.0;
}

// The root at or above the clamp by bisection, from a bracket found by
// doubling or halving `from` (a positive nu); the clamp itself when the
// residual is negative there. A residual that is not a number ends the
// search where it stands (`from` itself at the start).
template <class Residual>
double bisect(const Residual& residual, double from) {
    double lo = std::max(from, kFloor);
    double hi = lo;
    const double f0 = residual(lo);
    if (!std::isfinite(f0)) return from;
    if (f0 == 0.0) return lo;
    if (f0 > 0.0) {
        hi = 2.0 * lo;
        while (residual(hi) > 0.0) {
            if (hi >= kSearchTop) return hi;
            lo = hi;
            hi = 2.0 * hi;
        }
    } else {
        do {
            if (lo <= kFloor) return kFloor;
            hi = lo;
            lo = std::max(0.5 * lo, kFloor);
        } while (residual(lo) < 0.0);
    }
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi) || hi - lo <= kSolverTol * hi) break;
        const double f = residual(mid);
        if (!std::isfinite(f)) break;
        if (f == 0.0) return mid;
        (f > 0.0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace nu_root

// Overwrites model.tfree (tnind = n, tnatt = p, ngtemp = g, wtemp = tau, utemp = u,
// xuuold = xuu) and then xuu(0..g-1) with the solver's answer where it is a
// root of its equation, else with the root found by bisection; no status.
// Throws std::bad_alloc when the solver cannot take the g equations.
// tau is n x g (stride g); model.u and the copies in model.tfree have stride model.G.
void tfree(Model& model, int n, int p, int g, std::span<const double> tau);

// Equation functions in the solver's form; `work` is the TfreeWork, whose
// wtemp and utemp rows have the stride xuuold.size() (G). They return the
// status 0, or 1 after clamping a trial nu at or below 1e-5 (single precision)
// to that value in x itself, which ends the call.
int teq(void* work, int m, const double* x, double* f, int iflag);
int teq0(void* work, int m, const double* x, double* f, int iflag);

double digama(double y, int& ifault);

// Work area of the solver for m equations, m(3m+13)/2 reals, counted in 64
// bits (for any m that solver_takes). The solver's interface counts in int
// (it forms m(3m+13) itself), so it takes at most 26752 equations.
std::int64_t solver_work_size(std::int64_t m);
bool solver_takes(std::int64_t m);

// Number of equations of the nu update for g components under option irobust
// (one common equation under option 3, one per component otherwise).
int nu_equations(int irobust, int g);

}  // namespace torva
