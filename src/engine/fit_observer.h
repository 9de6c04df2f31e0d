// Hooks through which the caller of a run follows it as values: each EM
// iteration of a final fit, each start of a search, and the end of each final
// fit (or its skipping). The dialogue sets none; the hooks write no lines.
#pragma once

#include <span>
#include <vector>

namespace torva {

struct Data;
struct Model;

// One start of an automatic search, once its short fit (or its k-means
// partition) is done.
struct StartOutcome {
    bool kmeans = false;
    int index = 0;           // 1-based within its kind
    double loglik = 0.0;     // the short fit's log-likelihood; NaN when it gave none
    int status = 0;          // its code (k-means: the partition's code)
    bool accepted = false;   // listed among the possible starting solutions
};

// The end of a final fit of g components, as em leaves it. The model arrays
// of the state hold the fitted proportions, means, covariances, degrees of
// freedom and t-weights; xb and xd its loadings and specific variances.
struct FinalFit {
    int g = 0;
    int status = 0;             // 0, a warning (< 0) or the code that ended the fit
    bool completed = false;     // the iterations ended and the final E-step ran
    bool converged = false;     // the tolerance test stopped the iterations
    int iterations = 0;         // the points of the trace
    int passes = 0;             // the passes over the data (iterations and refused extrapolations)
    double loglik = 0.0;        // the final E-step's log-likelihood; NaN when not completed
    std::span<const double> trace;  // log-likelihood of each iteration
    std::span<const double> tau;    // n x g posterior probabilities (completed fits)
    // The fit's own storage of tau: an observer may take it (move it out),
    // and the fit's results are then not written (their lines read tau).
    std::vector<double>* tau_store = nullptr;
    std::span<const double> xb, xd;
};

class FitObserver {
public:
    virtual ~FitObserver() = default;
    virtual void iteration(int /*g*/, int /*k*/, double /*loglik*/) {}
    virtual void start_done(int /*g*/, const StartOutcome& /*start*/, int /*done*/, int /*total*/) {}
    virtual void fit_done(const Data& /*data*/, const Model& /*model*/, const FinalFit& /*fit*/) {}
    virtual void fit_skipped(int /*g*/) {}
};

}  // namespace torva
