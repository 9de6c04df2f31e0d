// Degrees-of-freedom update of t components: one equation per component
// (options 2 and 4, teq) or one common equation (option 3, teq0), solved with
// MINPACK's hybrd1 from the current xuu. The work area model.tfree is filled
// first and reaches the equations through the solver's user pointer.
// digama: psi(y) by AS 103; ifault 1 (and 0 returned) when y <= 0.
#pragma once

#include <cstdint>
#include <span>

#include "engine/model_state.h"

namespace torva {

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
