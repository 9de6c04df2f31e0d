// One EM fit of model.g components from the starting values in the model's
// arrays (with its loadings xb and specific variances xd): initial factor
// setup, then E-step, M-step, log-likelihood line, convergence test and
// factor step until convergence or itmax; a final E-step. The fitted model
// is left in the model's arrays; the
// posterior probabilities and Sigma^-1 B stay in the work storage for the
// results the caller writes. A starting covariance matrix that is not finite
// (when the setup derives B and D from it) ends the fit with status 3 before
// B and D are touched; an E-step whose log-likelihood is not a finite number
// ends it too: the first with status 3 and no results, a later one with the
// parameters of the iteration before it and status -3.
#pragma once

#include <limits>
#include <span>
#include <vector>

#include "engine/estep.h"
#include "engine/fit_events.h"
#include "engine/model_state.h"
#include "engine/mstep.h"
#include "factor/factor_options.h"
#include "factor/factor_step.h"
#include "numeric/status.h"
#include "parallel/team.h"

namespace torva {

// The switches of one fit.
struct FitOptions {
    // The stopping test: the relative change of the log-likelihood over 10
    // iterations (the dialogue's), or with aitken the Aitken-accelerated
    // estimate of its limit within tol (absolute) of the current value.
    bool aitken = false;
    double tol = static_cast<double>(0.001f);
    int itmax = 1500;        // iteration limit
    int factor_steps = 1;    // factor-analyser steps after each M-step (the dialogue's: 1)
    // Under the aitken test: extrapolate every two iterations from the
    // three points they give (squared iteration), kept only when the
    // log-likelihood there does not fall; itmax then counts passes.
    bool squarem = false;
    int iprog = 1;           // 2: the progress lines go to the report too
    Faopts faopts = {1, 0, 0};  // initial factor setup, one common D, loadings method
    double fsflag = 1.0;     // 1.0: the initial setup derives B and D from the covariance matrices
    int iresamp = 0;         // 1: a bootstrap's simulation fit (fewer report lines)
    FitObserver* observer = nullptr;  // told of the iterations and the end (a library caller's final fit)
    Execution exec;          // the threads the fit's loops may use
    RunEvents* events = nullptr;  // told of the fit's steps (the dialogue's lines); none: nothing formed
};

// Work storage of one fit, sized by em on entry so that the iterations
// allocate nothing. The step storage is given back before em returns; tau,
// xbeta (and xvinv, xlogdet) keep the fit's last values.
// The parameters an E-step used, kept while its log-likelihood is the last
// finite one of the fit (t, xmu, xuu: g; xb, xbeta: g x p x q; xd: g x p;
// xvinv: g x pp; xlogdet: g).
struct FitCycle {
    std::vector<double> t, xmu, xuu, xb, xd, xvinv, xlogdet, xbeta;
};

struct FitWork {
    Rng* rng = nullptr;           // the run's generator, lent for random loadings (faopts[2] == 1)
    std::vector<double> tau;      // n x g posterior probabilities
    std::vector<double> xmahal;   // n x g (t components only)
    std::vector<double> xvinv;    // g x pp
    std::vector<double> xlogdet;  // g
    std::vector<double> xbeta;    // g x p x q, Sigma^-1 B
    std::vector<double> llh;      // one entry per iteration
    std::vector<double> a, b;     // g
    FitCycle last;                // the parameters of the last finite log-likelihood
    MstepWork mwork;
    EstepWork ework;
    FactorWork fwork;
};

struct FitResult {
    double loglik = std::numeric_limits<double>::quiet_NaN();  // the last iteration's; NaN after an early end
    double final_loglik = std::numeric_limits<double>::quiet_NaN();  // the final E-step's
    int iterations = 0;      // the points of the log-likelihood trace (accepted points)
    int passes = 0;          // the passes over the data: iterations, and the extrapolated points refused
    bool converged = false;  // the tolerance test, not the iteration limit, ended the iterations
    bool completed = false;  // the iterations ended and the final E-step ran
    int status = 0;          // 0, a warning (< 0) or the positive code that ended the fit (Status)
    StepFailure failure;     // the message of the step that ended it (its lines are written)
};

// Throws std::invalid_argument when random loadings are to be derived and
// work.rng lends no generator.
FitResult em(const Data& data, Model& model, const FitOptions& opts, FitWork& work);

// em on a state's own data and model with g components: the loadings xb and
// specific variances xd are the model's for the fit and given back after it
// (overwritten with the fitted ones); random loadings draw from s.rng; the
// fit runs under the state's Execution and tells its events to s.events.
FitResult em_lent(State& s, int g, std::vector<double>& xb, std::vector<double>& xd, const FitOptions& opts,
                  FitWork& work);

// Convergence test after iteration `iter` (counted from 1; llh[k - 1] holds
// iteration k): 1 stop, 0 go on. At itmax it stops (past iteration 10),
// and em tells RunEvents::not_converged, whatever the tolerance test.
int xit(int iter, int itmax, double tol, std::span<const double> llh);
// Whether the tolerance part of that test holds after iteration `iter`.
bool converged(int iter, double tol, std::span<const double> llh);
// The Aitken test after iteration `iter` (at least 3): with a = (l_k - l_k-1)
// / (l_k-1 - l_k-2), the limit l_k-1 + (l_k - l_k-1) / (1 - a) lies within
// max(tol, 1e-10 |l_k|) of l_k; an iteration that changes l_k by no more than the rounding of
// its sums (1e-13 relative) has converged, and a
// sequence that does not slow down (a >= 1 or a < 0) has not.
bool aitken_converged(int iter, double tol, std::span<const double> llh);

}  // namespace torva
