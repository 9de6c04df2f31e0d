// The events of work done on another thread, held to be told later in the
// order of the work (the starts of a search side by side, each told in the
// order of the starts; a bootstrap's fits side by side, told replicate by
// replicate). KeptEvents keeps each event with copies of its values, and
// tell_to passes them on, in the order they came, to the run's events; a
// class of the report layer may form each event's lines at once instead
// (keep).
#pragma once

#include <functional>
#include <vector>

#include "engine/fit_events.h"

namespace torva {

class KeptEvents : public RunEvents {
public:
    void notes(const std::vector<Note>& notes) override;
    void failure(const StepFailure& f) override;
    void setup_started() override;
    void em_started(bool progress_to_report) override;
    void start_not_finite(int component) override;
    void estep_done(double loglik) override;
    void iteration(int g, int k, double loglik, std::span<const double> logdet, bool to_report) override;
    void first_loglik_not_finite() override;
    void loglik_not_finite(int k) override;
    void not_converged(int itmax) override;
    void search_begun(bool to_report) override;
    void start_called(bool kmeans, int index, std::span<const int> seeds, bool to_report) override;
    void start_fit_called() override;
    void start_fit_returned() override;
    void start_kept() override;
    void start_ended(double loglik, bool rule_after, bool to_report) override;
    void start_ignored(int status) override;
    void search_ended(std::span<const double> listed, bool none_found, bool to_report) override;
    void results(const FitResults& r) override;
    void model_block(const ModelBlock& b) override;
    void fit_skipped(int g) override;

    // Tells the kept events, in the order they came, to `to` (nothing when it
    // is null), the model-file blocks among them only with_blocks, and
    // forgets them.
    virtual void tell_to(RunEvents* to, bool with_blocks = true);

protected:
    // Keeps one event: `call` tells it (with copies of its values) to the
    // events it is given; block: a model-file block.
    virtual void keep(std::function<void(RunEvents&)> call, bool block = false);

private:
    std::vector<std::function<void(RunEvents&)>> kept_;
    std::vector<char> block_;  // by kept_: a model-file block
};

}  // namespace torva
