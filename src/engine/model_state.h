// The run's shared state by owner: the data (Data), the model of the fits
// (Model), what belongs to the run (RunState: generator, saved seeds, the
// bootstrap file, twice the last reported log-likelihood), and the
// degrees-of-freedom work area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fit_events.h"
#include "engine/fit_observer.h"
#include "factor/factor_problem.h"
#include "numeric/packed.h"
#include "numeric/random.h"
#include "parallel/team.h"

namespace torva {

// Degrees-of-freedom work area read by the equation functions of the nu update.
struct TfreeWork {
    int tnind = 0;
    int tnatt = 0;
    int ngtemp = 0;
    std::vector<double> wtemp;   // n x G, copy of tau, wtemp[j * G + i]
    std::vector<double> utemp;   // n x G, copy of u
    std::vector<double> xuuold;  // G, nu before the update
    std::vector<double> wa;      // the solver's work array, m(3m+13)/2 for m equations
    std::vector<double> fvec;    // the solver's residuals, m
};

// Layouts (observation-major, each observation's values contiguous):
//   x       n x ldx      x[j * ldx + k]       (ldx: columns stored; natt are used)
//   u       n x G        u[j * G + i]
//   xmu     G x p        xmu[i * p + k]
//   xvar    G x pp       xvar[i * pp + ic(k, l)],  pp = p(p+1)/2
//   t, xuu, xuuorg, xuubest: G
// Arrays of one fit, owned by their callers, follow the same rules with the
// fit's g in place of G:
//   tau, xmahal  n x g   tau[j * g + i]
//   xvinv        g x pp
//   xb, xbeta    g x p x q   xb[(i * p + k) * q + l]
//   xd           g x p       xd[i * p + k]
// The data of a run: read once, then scaled or transposed, and read-only
// from then on. They are either owned (x) or a caller's n x ldx array seen
// through `view` (x then empty): every reader goes through values(), row()
// and the const X(); only an owner of x writes to it.
struct Data {
    int nind = 0;  // n, observations
    int natt = 0;  // p, variables used
    std::vector<double> x;
    const double* view = nullptr;  // the caller's values, kept alive and unchanged by the caller
    int ldx = 0;
    std::vector<int> sub;  // sub[0] = 100, sub[1] = columns used, sub[2..] chosen columns (1-based)

    const double* values() const { return view != nullptr ? view : x.data(); }
    double& X(int j, int k) { return x[static_cast<std::size_t>(j) * ldx + k]; }
    double X(int j, int k) const { return values()[static_cast<std::size_t>(j) * ldx + k]; }
    const double* row(int j) const { return values() + static_cast<std::size_t>(j) * ldx; }
};

// The model of the fits, in G component rows: its form (covariance option,
// component family, factors) and its arrays. Whoever runs a fit owns it; a
// fit of g components uses rows 0..g-1.
struct Model {
    int ncov = 2;     // 1 equal covariance matrices, 2 unrestricted
    int irobust = 0;  // 0 normal; 1..4 t components with that nu option
    int nattq = 1;    // q, factors
    int G = 0;
    int g = 0;        // components of the fit in hand (em reads it)
    std::vector<double> t;        // proportions
    // n x G t-weights; 1 for normal components, whose u a run may leave
    // empty (store_normal_weights false): every weight is then 1, none stored.
    std::vector<double> u;
    bool store_normal_weights = true;  // allocate_model sizes u for normal components too
    std::vector<double> xmu;      // means
    std::vector<double> xvar;     // packed covariance matrices
    std::vector<double> xuu;      // nu, the degrees of freedom of t components
    std::vector<double> xuuorg;   // the user's starting nu
    std::vector<double> xuubest;  // nu of the best start of a search
    std::vector<double> xb;       // g x p x q loadings of the fit in hand (em sizes them)
    std::vector<double> xd;       // g x p specific variances of the fit in hand
    TfreeWork tfree;              // the nu update's work area, sized with the arrays
    // The library's guards on every fit of this model (the dialogue sets none):
    // p floors under the specific variances of every set-up and factor step,
    // and log|Sigma| as sum log D + log|I + B' D^-1 B|.
    std::vector<double> d_floor;  // empty: no floor
    bool stable_logdet = false;
};

// What belongs to the run rather than to one fit.
struct RunState {
    Rng rng;                    // generator state and its status flag
    int iseed0[3] = {0, 0, 0};  // saved copy of the seeds
    std::string bootfile;       // the bootstrap file's name
    double twologl = 0.0;  // twice the log-likelihood of the last fit whose results were written
    FitObserver* observer = nullptr;  // a library caller's hooks; none for the dialogue
    Execution exec;             // the threads the run's shared loops may use
    RunEvents* events = nullptr;  // told of the run's steps; the dialogue's driver installs its lines
};

// The state the run's routines share: the data, the model and the run.
struct State : Data, Model, RunState {
    std::size_t pp() const { return packed_size(natt); }
};

// The factor routines' view of the state.
inline FactorProblem factor_view(State& s) {
    return FactorProblem{s.natt, s.nattq, s.ncov, s.t, s.xvar, &s.rng, s.d_floor, s.stable_logdet};
}

// Sizes the model arrays for G components over the current nind and natt
// (t, xmu, xvar, xuu, xuuorg, xuubest, u, and the degrees-of-freedom work area;
// its n x G copies and the solver's work only when irobust asks for estimated
// degrees of freedom; u empty for normal components unless
// store_normal_weights). Throws std::bad_alloc when the storage cannot be had,
// also when the solver cannot take the equations of G components.
void allocate_model(State& s, int G);

// n * m as a size, computed in 64 bits; throws std::bad_alloc when it cannot be held.
std::size_t checked_size(std::int64_t n, std::int64_t m);

}  // namespace torva
