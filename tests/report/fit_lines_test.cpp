// The dialogue's lines of each event of a fit: a table of events, each with
// the console and report text ReportLines writes for it.
#include "report/fit_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/kept_events.h"
#include "support/unit_capture.h"
#include "textio/freeform_writer.h"
#include "textio/units.h"

namespace torva {
namespace {

// Each row pairs one call on the events interface with the exact text expected on the console and
// in the report. The first test plays rows one by one into report_lines() under a capture of the
// output units; the later tests send a whole sequence through KeptEvents, check single notes, and
// call a bare RunEvents. An empty string is an expectation too: that unit must stay silent.
struct Row {
    const char* name;
    std::function<void(RunEvents&)> tell;
    const char* console;
    const char* report;
};

TEST(ReportLines, EachEventWritesTheDialoguesLines) {
    // Declared before the table because the iteration rows capture it by reference and run only in
    // the loop below.
    const std::vector<double> logdet = {-1.5, 2.25};
    // The flag of em_started and iteration changes only the report column; the console text is the
    // same in both rows of each pair. The note for a log-likelihood that is not finite names the
    // iteration before the one passed in: 12 gives results of iteration 11.
    const std::vector<Row> rows = {
        {"set-up", [](RunEvents& e) { e.setup_started(); }, " Calling Initial Factor Setup\n", ""},
        {"EM, progress on the console only", [](RunEvents& e) { e.em_started(false); }, "    Applying EM\n", ""},
        {"EM, progress in the report too", [](RunEvents& e) { e.em_started(true); }, "    Applying EM\n",
         "    Progress at Each Iteration\n    --------------------------\n"},
        {"an E-step", [](RunEvents& e) { e.estep_done(-12.5); }, " Log-Likelihood= -12.5\n", ""},
        {"an iteration, console only",
         [&](RunEvents& e) { e.iteration(2, 7, -12.5, logdet, false); },
         " Log-Likelihood at iteration 7  =  -12.5\n"
         "  Log-Determinants= -1.5 2.25\n",
         ""},
        {"an iteration, also in the report",
         [&](RunEvents& e) { e.iteration(2, 7, -12.5, logdet, true); },
         " Log-Likelihood at iteration 7  =  -12.5\n"
         "  Log-Determinants= -1.5 2.25\n",
         " Log-Likelihood at iteration 7  =  -12.5\n"
         "  Log-Determinants= -1.5 2.25\n"},
        {"a start not finite", [](RunEvents& e) { e.start_not_finite(2); }, "",
         "   Problem: The starting covariance matrix is not finite for compon. 2\n"},
        {"first log-likelihood not finite", [](RunEvents& e) { e.first_loglik_not_finite(); }, "",
         "   Problem: The log-likelihood of the starting values is not a finite number\n"},
        {"a later log-likelihood not finite", [](RunEvents& e) { e.loglik_not_finite(12); }, "",
         "\n  Note: The log-likelihood at iteration    12 is not a finite number.\n"
         "        The results are those of iteration    11.\n"},
        {"the iteration limit", [](RunEvents& e) { e.not_converged(1500); }, "",
         "\n  Note: This sample did not converge in  1500 iterations.\n"
         "        However the program will continue to print results \n"
         "        obtained from the last cycle estimates.\n"},
        {"an empty component", [](RunEvents& e) { e.failure({Failure::empty_component, 22, 2}); }, "",
         "   Problem: No points allocated to compon. 2\n            during EM iteration \n"},
        {"a note to both", [](RunEvents& e) { e.notes({Note{true, true, " NULL=           1", false}}); },
         " NULL=           1\n", " NULL=           1\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row, so the comparisons below see the text of one event alone.
        testing::UnitCapture cap;
        // The counter is compared as a difference, since events told by earlier rows have already
        // raised it.
        const long long before = report_events_formed();
        r.tell(report_lines());
        // One event counts once however much it writes: the iteration row with the report flag
        // puts two lines on each unit and still adds 1.
        EXPECT_EQ(report_events_formed(), before + 1);
        EXPECT_EQ(cap.text(kConsole), r.console);
        EXPECT_EQ(cap.text(kReport), r.report);
    }
}

// Events kept (a start fitted on another thread) and told later give the
// same lines, in the order they came; kept events told to no events object
// form nothing.
TEST(ReportLines, KeptEventsToldLaterGiveTheSameLines) {
    // These arrays live outside the lambda, so they still exist when the kept events are told
    // after it has returned.
    const std::vector<double> logdet = {-1.5, 2.25};
    const std::vector<double> listed = {-10.25, -9.5};
    const int seeds[3] = {11, 22, 33};
    // Taking the base class lets the identical sequence go straight to the lines and into the
    // keeper. Any difference in the text then comes from the keeping, not from the calls.
    auto tell = [&](RunEvents& e) {
        e.start_called(true, 2, seeds, true);
        e.start_fit_called();
        e.setup_started();
        e.em_started(true);
        e.estep_done(-12.5);
        e.iteration(2, 1, -12.5, logdet, true);
        e.notes({Note{true, false, " XUU= 4", false}});
        e.not_converged(11);
        e.start_fit_returned();
        e.start_kept();
        e.start_ended(-12.5, false, true);
        e.start_ignored(22);
        e.failure({Failure::empty_component, 22, 1});
        e.search_ended(listed, false, true);
    };
    testing::UnitCapture direct;
    tell(report_lines());
    // Copied out before the clear, as these strings are the reference for the kept run; no wording
    // is spelled out here.
    const std::string console = direct.text(kConsole), report = direct.text(kReport);
    direct.clear();
    KeptEvents kept;
    tell(kept);
    // Keeping alone must write nothing, otherwise the text would appear before the telling.
    EXPECT_EQ(direct.text(kConsole), "");
    kept.tell_to(&report_lines());
    EXPECT_EQ(direct.text(kConsole), console);
    EXPECT_EQ(direct.text(kReport), report);
    direct.clear();
    // Fills the same object again after its first telling, so reuse is covered as well.
    tell(kept);
    const long long before = report_events_formed();
    // With no receiver the count of formed events must not move, yet the kept events are still
    // used up. The next telling shows it: had they stayed, their lines would reach the console,
    // which was cleared before this second round.
    kept.tell_to(nullptr);
    EXPECT_EQ(report_events_formed(), before);
    kept.tell_to(&report_lines());  // forgotten once told
    EXPECT_EQ(direct.text(kConsole), "");
}

// Each kind of note gives the line its step formed before the notes carried
// values (the same free-form record of the same values).
TEST(ReportLines, NotesOfEachKindGiveTheirLines) {
    // Hides the outer Row within this test. The wanted text has no line end; the loop adds it for
    // the written output.
    struct Row {
        Note note;
        std::string want;
    };
    const std::vector<double> lam = {2.5, 0.75, 1e-3};
    // Notes carry their values as doubles, but group numbers and counts are wanted as integers:
    // {3.0} must read as the record of the int 3. In the fallback row the 2.0 is wanted as an int
    // and the 30.0 as a double. For the loadings method the value picks the wording, 1.0 for
    // Random and 0.0 for Eigenvalues.
    const std::vector<Row> rows = {
        {Note{true, false, "as written"}, "as written"},
        {value_note(NoteKind::loadings_method, {1.0}, true, true), (Record() << "Using Random").str()},
        {value_note(NoteKind::loadings_method, {0.0}, true, true), (Record() << "Using Eigenvalues").str()},
        {value_note(NoteKind::eigen_heading, {3.0}, false, true),
         (Record() << "Eigenvalues of sample covariance grp " << 3).str()},
        {value_note(NoteKind::eigenvalues, lam, false, true), (Record() << std::span<const double>(lam)).str()},
        {value_note(NoteKind::nullity, {2.0}, true, false), (Record() << "NULL=" << 2).str()},
        {value_note(NoteKind::kmeans_pass_limit, {500.0}, false, false, true),
         (Record() << "REACHED MAXIMUM NUMBER OF " << 500 << " ITERATIONS").str()},
        {value_note(NoteKind::nu_estimate, {4.25}, true, false), (Record() << "XUU=" << 4.25).str()},
        {value_note(NoteKind::nu_fallback, {2.0, 30.0}, true, false),
         (Record() << " NU moment estimate for group" << 2 << "is not usable; starting from NU =" << 30.0).str()},
        {value_note(NoteKind::nu_closing, {}, true, false), (Record() << "===========").str()},
    };
    for (const Row& r : rows) {
        // Checks the wording by itself first, so a wrong line can be told from a line sent to the
        // wrong unit.
        EXPECT_EQ(note_line(r.note), r.want);
        testing::UnitCapture cap;
        write_notes({r.note});
        const std::string line = r.want + "\n";
        // The note's own flags decide what is expected on each of the three units, so a unit whose
        // flag is off is checked for silence.
        EXPECT_EQ(cap.text(kReport), r.note.report ? line : "");
        EXPECT_EQ(cap.text(kConsole), r.note.console ? line : "");
        EXPECT_EQ(cap.text(kStderr), r.note.error ? line : "");
    }
}

// The events' defaults form nothing: a run without ReportLines writes no line.
TEST(ReportLines, TheEventsAloneWriteNothing) {
    testing::UnitCapture cap;
    // The base class is used directly, so its own default bodies run.
    RunEvents quiet;
    const std::vector<double> logdet = {0.0};
    quiet.setup_started();
    // The report flag is set here and in the iteration call, so the silence cannot be put down to
    // a flag that was off.
    quiet.em_started(true);
    quiet.estep_done(-1.0);
    quiet.iteration(1, 1, -1.0, logdet, true);
    quiet.not_converged(10);
    quiet.failure({Failure::empty_component, 22, 1});
    for (int unit : {kConsole, kReport, kStderr}) EXPECT_EQ(cap.text(unit), "") << unit;
}

}  // namespace
}  // namespace torva
