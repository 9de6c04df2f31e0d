// What a run's steps report as they go, as values: the steps of an EM fit
// (its set-up, each E-step's log-likelihood, each iteration with its
// log-determinants, the notes of its end), the results and model-file block
// of a final fit, and the notes and failures of any step. The compute folders tell these to a RunEvents and write no line;
// the dialogue's lines are formed from them by report/fit_lines.h, which
// the dialogue's driver installs (and the library only when its caller
// takes the lines). No events object: nothing is formed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "numeric/status.h"
#include "parallel/team.h"

namespace torva {

// The factor scores beta_i' (x_j - mu_i), beta_i = Sigma_i^-1 B_i, of the
// rows of x (stride ldx, p variables used) under each component, formed
// when asked rather than stored (g n q values).
struct FactorScores {
    int p = 0, q = 0;
    std::size_t ldx = 0;
    std::span<const double> x;     // the observations, rows of stride ldx
    std::span<const double> beta;  // g x p x q
    std::span<const double> mu;    // g x p

    // Score l of observation j under component i.
    double of(int i, int j, int l) const {
        const std::size_t pq = static_cast<std::size_t>(p) * static_cast<std::size_t>(q);
        const double* b = beta.data() + static_cast<std::size_t>(i) * pq;
        const double* m = mu.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(p);
        const double* xj = x.data() + static_cast<std::size_t>(j) * ldx;
        double sum = 0.0;
        for (int k = 0; k < p; ++k) sum += b[static_cast<std::size_t>(k) * q + l] * (xj[k] - m[k]);
        return sum;
    }
};

// The results of a final fit of g components over n observations of p
// variables and q factors, as the dialogue writes them: proportions (g),
// means (g x p), specific variances (g x p), loadings (g x p x q), factor
// scores, posterior probabilities (n x g), t-weights (n rows of stride G,
// the first g used; empty: all 1) and, unless empty, the implied grouping
// (n labels 1..g) with the count of each group.
struct FitResults {
    int g = 0, n = 0, p = 0, q = 0, G = 0;
    Execution exec;  // the threads the lines may be formed on
    std::span<const double> t, mu, xd, xb, tau, u;
    FactorScores scores;
    std::span<const int> group, count;
};

// The model-file block of g components of p variables and q factors: each
// component's mean, loading rows and specific variances, then the proportions.
struct ModelBlock {
    int g = 0, p = 0, q = 0;
    std::span<const double> mu, xb, xd, t;
};

class RunEvents {
public:
    virtual ~RunEvents() = default;
    // Lines a step formed (Note), in order, and the failure that ended a step.
    virtual void notes(const std::vector<Note>& /*notes*/) {}
    virtual void failure(const StepFailure& /*f*/) {}

    // An EM fit: its initial factor set-up is called; its iterations begin
    // (progress_to_report: the iterations are also followed in the report).
    virtual void setup_started() {}
    virtual void em_started(bool /*progress_to_report*/) {}
    // Component `component` (1-based) of the start has a covariance matrix
    // that is not finite: the fit is abandoned before its set-up.
    virtual void start_not_finite(int /*component*/) {}
    // An E-step's log-likelihood (each iteration's and the final one).
    virtual void estep_done(double /*loglik*/) {}
    // Iteration k of g components ended with log-likelihood loglik and the
    // log-determinants of the g covariance matrices.
    virtual void iteration(int /*g*/, int /*k*/, double /*loglik*/, std::span<const double> /*logdet*/,
                           bool /*to_report*/) {}
    // The first log-likelihood is not a finite number (the fit ends); a
    // later one, at iteration k (the results are those of k - 1).
    virtual void first_loglik_not_finite() {}
    virtual void loglik_not_finite(int /*k*/) {}
    // The dialogue's stopping test reached the iteration limit (told at
    // itmax whether or not the tolerance part held).
    virtual void not_converged(int /*itmax*/) {}

    // A start search (to_report: it is followed in the report too, as
    // outside a bootstrap's simulation fits): it begins; start `index` of
    // its kind is called with the generator's three seeds at its turn; its
    // short fit is called and returns; it is kept as the best so far; it
    // ends with its log-likelihood (rule_after: a random start, closed by a
    // rule); it is ignored for its status; the search ends with the
    // log-likelihoods of the starts it listed (none_found: it kept none).
    virtual void search_begun(bool /*to_report*/) {}
    virtual void start_called(bool /*kmeans*/, int /*index*/, std::span<const int> /*seeds*/, bool /*to_report*/) {}
    virtual void start_fit_called() {}
    virtual void start_fit_returned() {}
    virtual void start_kept() {}
    virtual void start_ended(double /*loglik*/, bool /*rule_after*/, bool /*to_report*/) {}
    virtual void start_ignored(int /*status*/) {}
    virtual void search_ended(std::span<const double> /*listed*/, bool /*none_found*/, bool /*to_report*/) {}

    // A final fit's results; the model-file block of a range or replicate
    // fit; the final fit of g skipped, the search having accepted no start.
    virtual void results(const FitResults& /*r*/) {}
    virtual void model_block(const ModelBlock& /*b*/) {}
    virtual void fit_skipped(int /*g*/) {}
};

// A step's notes and failure told to `events` when there is one.
inline void tell_notes(RunEvents* events, const std::vector<Note>& notes) {
    if (events && !notes.empty()) events->notes(notes);
}
inline void tell_failure(RunEvents* events, const StepFailure& f) {
    if (events && f.what != Failure::none) events->failure(f);
}

}  // namespace torva
