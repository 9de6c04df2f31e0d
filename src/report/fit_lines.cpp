/*
 * Turns the events of a fit into text for the console, the report, the result script and the model
 * file. ReportLines writes each event as it is told. FormedLines runs the same handlers with their
 * output redirected into memory, and tell_to later puts the kept text out in the order it was
 * formed. Both paths go through the one ReportLines object that report_lines returns, so held and
 * direct output have the same wording. The events are counted in one process-wide counter when
 * their lines are formed, not when held text is put out.
 */
#include "report/fit_lines.h"

#include <atomic>
#include <stdexcept>
#include <string_view>

#include "textio/fixed_format.h"
#include "textio/ordered_lines.h"
#include "textio/units.h"

namespace torva {
namespace {

// Atomic because events may be formed on several threads at once; relaxed order is enough, as no
// other data is published through the count.
std::atomic<long long> g_formed{0};

void formed() { event_formed(); }

}  // namespace

// Counts calls, not lines: start_ended with to_report false writes nothing and still adds one.
void event_formed() { g_formed.fetch_add(1, std::memory_order_relaxed); }

// While other threads are forming events the value may already be out of date; it is a settled
// total once they have been joined.
long long report_events_formed() { return g_formed.load(std::memory_order_relaxed); }

void ReportLines::notes(const std::vector<Note>& n) {
    formed();
    write_notes(n);
}

void ReportLines::failure(const StepFailure& f) {
    formed();
    write_failure(f);
}

void ReportLines::setup_started() {
    formed();
    console(Record() << "Calling Initial Factor Setup");
}

void ReportLines::em_started(bool progress_to_report) {
    formed();
    console(Record() << "   Applying EM");
    if (progress_to_report) {
        report(Record() << "   Progress at Each Iteration");
        report(Record() << "   --------------------------");
    }
}

void ReportLines::start_not_finite(int component) {
    formed();
    report(Record() << "  Problem: The starting covariance matrix is not finite for compon." << component);
}

void ReportLines::estep_done(double loglik) {
    formed();
    console(Record() << "Log-Likelihood=" << loglik);
}

// Each record is built once and sent to both places, so the console and the report cannot differ
// in their text.
void ReportLines::iteration(int /*g*/, int k, double loglik, std::span<const double> logdet, bool to_report) {
    formed();
    Record r1;
    r1 << "Log-Likelihood at iteration" << k << " = " << loglik;
    Record r2;
    r2 << " Log-Determinants=" << logdet;
    console(r1);
    console(r2);
    if (to_report) {
        report(r1);
        report(r2);
    }
}

void ReportLines::first_loglik_not_finite() {
    formed();
    report(Record() << "  Problem: The log-likelihood of the starting values is not a finite number");
}

// The results reported are those of the step before: k = 7 names iteration 6, and k = 1 names
// iteration 0, the starting values.
void ReportLines::loglik_not_finite(int k) {
    formed();
    put_fixed(kReport,
              "(/2X,'Note: The log-likelihood at iteration ',I5,' is not a finite number.',/8X,"
              "'The results are those of iteration ',I5,'.')",
              {k, k - 1});
}

void ReportLines::not_converged(int itmax) {
    formed();
    put_fixed(kReport,
              "(/2X,'Note: This sample did not converge in ',I5,' iterations.',/8X,"
              "'However the program will continue ','to print results ',/8X,"
              "'obtained from the last cycle ','estimates.')",
              {itmax});
}

namespace {

const char* const kRule = "  --------------------------";

}  // namespace

void ReportLines::search_begun(bool to_report) {
    formed();
    if (to_report) report(Record() << kRule);
}

// seeds must hold at least three values when to_report is true, as they are read without a check;
// otherwise they are not touched and may be empty.
void ReportLines::start_called(bool kmeans, int index, std::span<const int> seeds, bool to_report) {
    formed();
    console(Record() << (kmeans ? "  Calling K-means Start " : "  Calling Random Start ") << index);
    if (!to_report) return;
    report(Record() << (kmeans ? "  K-means Start " : "  Random Start ") << index);
    report(Record() << "     Seeds " << seeds[0] << seeds[1] << seeds[2]);
}

void ReportLines::start_fit_called() {
    formed();
    console(Record() << "Calling EM from Fit");
}

void ReportLines::start_fit_returned() {
    formed();
    console(Record() << "Return to fit from EM ");
}

void ReportLines::start_kept() {
    formed();
    console(Record() << "Update");
}

void ReportLines::start_ended(double loglik, bool rule_after, bool to_report) {
    formed();
    if (!to_report) return;
    report(Record() << "     Log Likelihood = " << loglik);
    if (rule_after) report(Record() << kRule);
}

// Has no to_report switch, unlike the other report lines of a start: an ignored solution is noted
// in the report in any case.
void ReportLines::start_ignored(int status) {
    formed();
    report(Record() << "Due to error code " << status << " this solution ignored");
}

// The early return covers the console message as well: with to_report false nothing is written,
// even when none_found is true.
void ReportLines::search_ended(std::span<const double> listed, bool none_found, bool to_report) {
    formed();
    if (!to_report) return;
    report(Record());
    report(Record() << "Possible starting solutions found");
    report(Record() << listed);
    report(Record() << kRule);
    report(Record());
    if (none_found) console(Record() << "No solutions found.");
}

// Writes the parameters to the script grouped by kind (t, then all mu, all xd, all xb), then the
// values per observation to the report. The spans are flat, with the component as the outer index
// of mu, xd and xb, but the observation as the outer index of tau and u. A program reading the
// script depends on this order, since the records carry no labels.
void ReportLines::results(const FitResults& r) {
    formed();
    const std::size_t gs = static_cast<std::size_t>(r.g);
    const std::size_t p = static_cast<std::size_t>(r.p);
    const std::size_t q = static_cast<std::size_t>(r.q);
    // The fitted parameters to the result script.
    units::put(kScript, Record() << r.t.first(gs));
    for (std::size_t i = 0; i < gs; ++i) units::put(kScript, Record() << r.mu.subspan(i * p, p));
    // One value to a record here, where model_block puts the p values of a component on one
    // record.
    for (std::size_t i = 0; i < gs; ++i)
        for (std::size_t k = 0; k < p; ++k) units::put(kScript, Record() << r.xd[i * p + k]);
    // Row k of component i starts at (i * p + k) * q: with p = 4, q = 2, i = 1 and k = 3 that is
    // row 7, values 14 and 15.
    for (std::size_t i = 0; i < gs; ++i)
        for (std::size_t k = 0; k < p; ++k) units::put(kScript, Record() << r.xb.subspan((i * p + k) * q, q));

    // Factor scores, posterior probabilities, implied grouping and weights to the report.
    report(Record() << "UU here");
    // One block of n lines for each component, q scores to a line. The callbacks given to
    // put_lines only read r and fill their own line, which must stay so because r.exec may let
    // several threads form lines.
    for (int i = 0; i < r.g; ++i)
        put_lines(r.exec, kReport, r.n, [&](int j, Record& line) {
            for (int l = 0; l < r.q; ++l) line << r.scores.of(i, j, l);
        });
    report(Record() << "Posterior Probabilities");
    put_lines(r.exec, kReport, r.n,
              [&](int j, Record& line) { line << r.tau.subspan(static_cast<std::size_t>(j) * gs, gs); });
    report(Record());
    if (!r.group.empty()) {
        report(Record() << "Implied Grouping");
        put_fixed_int_lines(r.exec, kReport, "(2X,10I4)", r.group);
        report(Record() << "Number in each group");
        put_fixed_ints(kReport, "(2X,10I5)", r.count);
    }
    report(Record() << "Weights");
    // Rows of u are G values apart, though only the first g are printed: with G = 5, g = 3 and j =
    // 2 the line shows values 10 to 12. G must therefore be at least g; using g as the stride
    // would mix observations.
    const std::size_t G = static_cast<std::size_t>(r.G);
    const std::vector<double> ones(r.u.empty() ? gs : 0, 1.0);  // normal weights not stored: all 1
    // Both branches are spans, so no row is copied; ones must outlive this call because the lines
    // refer to it.
    put_lines(r.exec, kReport, r.n, [&](int j, Record& line) {
        line << (r.u.empty() ? std::span<const double>(ones) : r.u.subspan(static_cast<std::size_t>(j) * G, gs));
    });
}

// Grouped by component, unlike the script: mu, the p rows of xb, then xd on one record, and t once
// at the end. That makes g * (p + 2) + 1 records, 11 for g = 2 and p = 3.
void ReportLines::model_block(const ModelBlock& b) {
    formed();
    const std::size_t p = static_cast<std::size_t>(b.p);
    const std::size_t q = static_cast<std::size_t>(b.q);
    for (std::size_t k = 0; k < static_cast<std::size_t>(b.g); ++k) {
        units::put(kModel, Record() << b.mu.subspan(k * p, p));
        for (std::size_t j = 0; j < p; ++j) units::put(kModel, Record() << b.xb.subspan((k * p + j) * q, q));
        units::put(kModel, Record() << b.xd.subspan(k * p, p));
    }
    units::put(kModel, Record() << b.t.first(static_cast<std::size_t>(b.g)));
}

void ReportLines::fit_skipped(int g) {
    formed();
    const std::string groups = g == 1 ? "group" : "groups";
    console_and_report(Record() << "No starting solution was accepted for" << g << groups << "; the final fit for" << g
                                << groups + " is skipped.");
}

// One object for the process, created on the first call even if threads arrive together. tell_to
// compares against its address, so a second ReportLines would be refused there.
RunEvents& report_lines() {
    static ReportLines lines;
    return lines;
}

// Runs the call on the report lines while a redirect catches what they write. The redirect must be
// a named object: a temporary would be gone before the call began.
void FormedLines::keep(std::function<void(RunEvents&)> call, bool block) {
    const units::Redirect here([this, block](int unit, std::string_view line) {
        // Neighbouring lines of the same unit and block flag share one run, and a change of either
        // starts a new one: console, console, report, console gives three runs. The order between
        // units is thus kept.
        if (runs_.empty() || runs_.back().unit != unit || runs_.back().block != block)
            runs_.push_back(Run{unit, block, std::string()});
        std::string& text = runs_.back().text;
        text.append(line);
        text.push_back('\n');
    });
    call(report_lines());
}

// Empties the store before looking at the target, so a null target discards the lines and a second
// call tells nothing. The kept text is already formed for the units and cannot be turned back into
// events, hence only the report lines are accepted. Runs kept with block set are dropped unless
// with_blocks is true.
void FormedLines::tell_to(RunEvents* to, bool with_blocks) {
    std::vector<Run> runs = std::move(runs_);
    // A moved-from vector is only guaranteed to be valid, not empty.
    runs_.clear();
    if (!to) return;
    if (to != &report_lines()) throw std::logic_error("formed lines told to events other than the report lines");
    for (const Run& r : runs)
        if (with_blocks || !r.block) units::put_text(r.unit, r.text);
}

// The kind decides how many values are read, without a check: nu_fallback needs two, eigenvalues
// takes however many there are, and the others that read values need one. Integers travel as
// doubles and whole cuts them back, 3.0 to 3.
std::string note_line(const Note& n) {
    const std::vector<double>& v = n.values;
    auto whole = [&](std::size_t k) { return static_cast<int>(v[k]); };
    switch (n.kind) {
        case NoteKind::text: return n.text;
        case NoteKind::loadings_method: return (Record() << (v[0] == 1.0 ? "Using Random" : "Using Eigenvalues")).str();
        case NoteKind::eigen_heading: return (Record() << "Eigenvalues of sample covariance grp " << whole(0)).str();
        case NoteKind::eigenvalues: return (Record() << std::span<const double>(v)).str();
        case NoteKind::nullity: return (Record() << "NULL=" << whole(0)).str();
        case NoteKind::kmeans_pass_limit:
            return (Record() << "REACHED MAXIMUM NUMBER OF " << whole(0) << " ITERATIONS").str();
        case NoteKind::nu_estimate: return (Record() << "XUU=" << v[0]).str();
        case NoteKind::nu_fallback:
            return (Record() << " NU moment estimate for group" << whole(0) << "is not usable; starting from NU =" << v[1])
                .str();
        case NoteKind::nu_closing: return (Record() << "===========").str();
    }
    // Reached only by a kind outside the cases above; leaving out a default label lets the
    // compiler warn when a new kind is not handled.
    return n.text;
}

// The three flags are independent: a note may go to several places or to none, with the same text
// in each.
void write_notes(const std::vector<Note>& notes) {
    for (const Note& n : notes) {
        const std::string line = note_line(n);
        if (n.report) units::put(kReport, line);
        if (n.console) units::put(kConsole, line);
        if (n.error) units::put(kStderr, line);
    }
}

// The kind also decides the place: a failed matrix inversion goes to the console and the report,
// an empty component to the report only, the others to the console only. none writes nothing.
void write_failure(const StepFailure& f) {
    auto say = [](const char* text) { console(Record() << text); };
    switch (f.what) {
        case Failure::none:
            return;
        case Failure::matrix_inversion: {
            constexpr const char* layout = "(/2X,'Terminal error in matrix inversion. Err. code=',I3)";
            put_fixed(kConsole, layout, {f.code});
            put_fixed(kReport, layout, {f.code});
            return;
        }
        case Failure::sigma_inverse:
            say("ERROR inverting Sigma New matrix in Mstep");
            return;
        case Failure::sigma_determinant:
            say("ERROR Calculating det of Sigma New");
            return;
        case Failure::loadings_inverse:
            say("ERROR inverting matrix to calculate B");
            return;
        case Failure::generator_self_test:
            for (const char* l : {"PROBLEM: The random number generator",
                                  "  does not seem to produce random numbers.",
                                  "  Applied statistics random number generator failed",
                                  "  to produce suitable random numbers as well. Modify",
                                  "  the file nmmrand to make this program",
                                  "  compatible with your inbuilt random number",
                                  "  generator or alternatively use another random",
                                  "  number generator.",
                                  "",
                                  " At present GALVERT will still function but you will",
                                  " be unable to use features that incorporate random",
                                  " numbers"}) {
                Record line;
                if (*l != '\0') line << l;
                console(line);
            }
            return;
        case Failure::generator_unavailable:
            for (const char* l : {"ERROR: As previously described due to random number",
                                  "       generator problems features utilising",
                                  "       random numbers are unavailable"})
                say(l);
            return;
        case Failure::empty_component:
            report(Record() << "  Problem: No points allocated to compon." << f.component);
            report(Record() << "           during EM iteration ");
            return;
    }
}

}  // namespace torva
