// The dialogue's lines of a run's events: ReportLines turns each event the
// engine, the start search and the analyses tell (engine/fit_events.h) into
// the console and report lines the program has always written for it.
// The dialogue's driver installs one in the run's state; the library does
// only when its caller takes the lines.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/fit_events.h"
#include "engine/kept_events.h"
#include "numeric/status.h"

namespace torva {

class ReportLines : public RunEvents {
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
};

// One ReportLines for the whole process (it holds nothing of its own).
RunEvents& report_lines();

// The lines report_lines() forms of each event, formed as the event comes,
// on the thread of the work that tells it (a bootstrap's fit side by side
// with others), and held. tell_to writes them, in order, to the units of
// the thread that calls it; `to` must be report_lines() (or null: nothing).
class FormedLines : public KeptEvents {
public:
    void tell_to(RunEvents* to, bool with_blocks = true) override;

protected:
    void keep(std::function<void(RunEvents&)> call, bool block) override;

private:
    // Lines in a row of one unit, each ended by a newline (block: lines of
    // a model-file block).
    struct Run {
        int unit = 0;
        bool block = false;
        std::string text;
    };
    std::vector<Run> runs_;
};

// The events any ReportLines has turned into lines since the process began
// (a call that installs none forms no line of them).
long long report_events_formed();

// Counts one event turned into lines (every line former of report/ calls it).
void event_formed();

// The line of a note: its text, or the program's line of its kind and values.
std::string note_line(const Note& n);

// Writes the notes in order (each to the report first, then the console,
// then standard error).
void write_notes(const std::vector<Note>& notes);

// Writes the program's lines of a failure (nothing for none): the console
// and the report for matrix_inversion, the report for empty_component, the
// console otherwise.
void write_failure(const StepFailure& f);

}  // namespace torva
