// The library's behaviour beyond the dialogue's numbers: ranges of g with
// their starts and progress, calls on several threads at once, silence
// without a sink, skipped and failed fits, the request errors, and
// scoring, factor scores, sampling, counts, criteria and seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "library/library_support.h"
#include "report/fit_lines.h"
#include "support/unit_capture.h"

namespace {

using namespace torva_library_test;

// Takes all four columns of the first 150 rows, so the file must hold at least 600 numbers. The
// count of values used is required by dataset() and not needed here.
torva::Dataset three_groups() {
    std::size_t used = 0;
    return dataset(numbers(examples_dir() / "three_groups.dat"), 150, 4, {}, used);
}

// Gives 20 rows of 3 variables, 60 values in all. The messages expected in the RequestErrors tests
// quote these sizes (n = 20, p = 3, n * p = 60), so another data set here means new texts there.
torva::Dataset small() {
    std::size_t used = 0;
    return dataset(numbers(cases_dir() / "mode1_auto_normal" / "small.dat"), 20, 3, {}, used);
}

// Begins from the dialogue's rules and changes only the range of g, q and the search. Three random
// and three k-means starts make six for each g, a number that the range and failure tests count
// on. The fixed seeds make repeated calls comparable.
torva::FitRequest automatic(int gmin, int gmax, int q) {
    torva::FitRequest spec = torva::dialogue_request();
    spec.g_min = gmin;
    spec.g_max = gmax;
    spec.q = q;
    spec.search.random_starts = 3;
    spec.search.kmeans_starts = 3;
    spec.search.seeds = {1, 2, 3};
    return spec;
}

// Every number of a fit, in a fixed order, for bitwise comparison.
std::vector<double> all_numbers(const torva::FitOutcome& f) {
    // The integers and flags become doubles without loss, so one vector can hold the whole fit and
    // be compared as raw bytes.
    std::vector<double> v = {static_cast<double>(f.g), static_cast<double>(f.status),
                             static_cast<double>(f.skipped), f.log_likelihood,
                             static_cast<double>(f.iterations), static_cast<double>(f.converged)};
    // The parts are joined end to end in this order. An empty part, such as the t-weights of a
    // normal fit, adds nothing.
    for (const auto* part : {&f.trace, &f.model.weights, &f.model.means, &f.model.loadings,
                             &f.model.specific_variances, &f.model.nu, &f.posteriors, &f.tweights})
        v.insert(v.end(), part->begin(), part->end());
    // Of each start only the log-likelihood and the status enter the comparison; the Range test
    // checks the start's kind and index.
    for (const auto& s : f.starts) {
        v.push_back(s.log_likelihood);
        v.push_back(s.status);
    }
    return v;
}

// Compares only the fits of the two results, so a caller may fill in nothing else. A failed ASSERT
// leaves this function but not the test that called it.
void expect_identical(const torva::RunResult& a, const torva::RunResult& b) {
    ASSERT_EQ(a.fits.size(), b.fits.size());
    for (std::size_t i = 0; i < a.fits.size(); ++i) {
        const std::vector<double> x = all_numbers(a.fits[i]), y = all_numbers(b.fits[i]);
        ASSERT_EQ(x.size(), y.size());
        // Bytes are compared instead of values because a skipped or failed fit has a NaN
        // log-likelihood, which would differ from itself under ==. It also makes the test strict:
        // a difference in the last bit fails.
        EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(double))) << "fit " << i;
    }
}

// Runs g = 1 to 3 in one call and checks each fit against the stream of progress events. One index
// walks through all the events, so their order and their number are both tested.
TEST(Range, EveryGWithItsStartsTraceAndProgress) {
    const torva::Dataset data = three_groups();
    std::vector<torva::Progress> events;
    torva::Callbacks cb;
    // The events are copied into a local vector while the fit runs and are read only after it has
    // returned.
    cb.progress = [&](const torva::Progress& p) { events.push_back(p); };
    const torva::RunResult run = torva::fit(data, automatic(1, 3, 1), cb);

    ASSERT_EQ(run.fits.size(), 3u);
    std::size_t e = 0;
    for (int g = 1; g <= 3; ++g) {
        // The fits stand in rising order of g and the range begins at 1, so g sits at index g - 1.
        const torva::FitOutcome& f = run.fits[static_cast<std::size_t>(g - 1)];
        EXPECT_EQ(f.g, g);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.status_text, "");
        EXPECT_FALSE(f.skipped);
        EXPECT_TRUE(f.converged);
        // One log-likelihood is traced per iteration. This has to be an ASSERT, since the progress
        // loop below indexes the trace up to the iteration count.
        ASSERT_EQ(f.trace.size(), static_cast<std::size_t>(f.iterations));
        ASSERT_EQ(f.starts.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            // The random starts come first, then the k-means ones, and each kind is numbered from
            // 1. For k = 4 that means a k-means start with index 4 % 3 + 1 = 2.
            EXPECT_EQ(f.starts[k].kmeans, k >= 3);
            EXPECT_EQ(f.starts[k].index, static_cast<int>(k % 3) + 1);
        }
        // Progress: the six starts of the search, then every iteration of the final fit.
        for (int k = 1; k <= 6; ++k, ++e) {
            // The event index is not reset between values of g, so the starts of g = 2 must follow
            // directly on the last iteration of g = 1. The bound is asserted before each access.
            ASSERT_LT(e, events.size());
            EXPECT_EQ(events[e].kind, torva::Progress::Kind::start);
            EXPECT_EQ(events[e].g, g);
            // In the events the starts are numbered 1 to 6 across both kinds, unlike the index in
            // the outcome, which begins again at the k-means starts.
            EXPECT_EQ(events[e].start, k);
            EXPECT_EQ(events[e].starts_total, 6);
        }
        for (int k = 1; k <= f.iterations; ++k, ++e) {
            ASSERT_LT(e, events.size());
            EXPECT_EQ(events[e].kind, torva::Progress::Kind::iteration);
            EXPECT_EQ(events[e].iteration, k);
            // Exact equality is meant: the event and the trace must carry the same double, not two
            // computations of it.
            EXPECT_EQ(events[e].log_likelihood, f.trace[static_cast<std::size_t>(k - 1)]);
        }
        // The posteriors are stored by observation: the g values of observation j begin at j * g.
        // With g = 3, observation 2 (0-based) has entries 6 to 8, and they add up to 1.
        ASSERT_EQ(f.posteriors.size(), 150u * g);
        for (std::size_t j = 0; j < 150; ++j) {
            double sum = 0.0;
            for (int i = 0; i < g; ++i) sum += f.posteriors[j * g + static_cast<std::size_t>(i)];
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
        EXPECT_TRUE(f.tweights.empty());  // normal components: every weight 1, none kept
    }
    // Every event has been matched by now; a surplus one at the end would show only here.
    EXPECT_EQ(e, events.size());

    // The first g of a range is the fit of that g on its own.
    torva::RunResult first;
    // A result with just the first fit is enough, since expect_identical looks at nothing but the
    // fits. A later g in the range must therefore leave no trace in the numbers of the first.
    first.fits = {run.fits[0]};
    expect_identical(torva::fit(data, automatic(1, 1, 1)), first);
}

// Two different fits, each with its lines, on their own and on two threads at once.
TEST(Threads, ConcurrentCallsGiveTheSequentialResultsAndLines) {
    // The requests differ in distribution, covariance, factors, loadings, scaling and thread
    // count, so state shared between the two calls would be likely to alter a number or a line.
    const torva::Dataset data = three_groups();
    torva::FitRequest a = automatic(1, 2, 1);
    a.distribution = torva::Distribution::t;
    a.nu_option = torva::NuOption::per_component;
    // One value serves every component of every g in the range; otherwise the largest g would set
    // how many are needed.
    a.nu = {5.0};
    a.threads = 2;
    torva::FitRequest b = automatic(3, 3, 2);
    b.covariance = torva::Covariance::equal;
    b.search.loadings = torva::LoadingsInit::random;
    b.scale = true;
    b.threads = 3;

    // A sink holds a pointer to its log, so each log must stay in place and outlive the calls that
    // write to it.
    LineLog la, lb;
    torva::Callbacks ca, cbk;
    ca.lines = la.sink();
    cbk.lines = lb.sink();
    const torva::RunResult ra = torva::fit(data, a, ca);
    const torva::RunResult rb = torva::fit(data, b, cbk);
    // The expected count comes from usable_threads and not from the literal 2 or 3, so the test
    // does not assume that the requested number is the one used.
    EXPECT_EQ(ra.threads, torva::usable_threads(2));
    EXPECT_EQ(rb.threads, torva::usable_threads(3));

    // The sequential results are the reference for both rounds. Each round has fresh logs and
    // results, as lines appended to old logs would spoil the comparison.
    for (int round = 0; round < 2; ++round) {
        LineLog ta, tb;
        torva::Callbacks cta, ctb;
        cta.lines = ta.sink();
        ctb.lines = tb.sink();
        torva::RunResult xa, xb;
        // Meanwhile this thread writes to the program's units as the dialogue does.
        torva::testing::UnitCapture capture({torva::kConsole, torva::kReport});
        // Each thread writes only to its own result and log, and both share the data and requests
        // for reading. The lambdas capture locals by reference, so they must be joined before the
        // round ends.
        std::thread t1([&] { xa = torva::fit(data, a, cta); });
        std::thread t2([&] { xb = torva::fit(data, b, ctb); });
        std::string mine;
        // These writes go on beside the fits, and the same text is gathered in a string. The
        // captured console must equal it exactly, so a single line from a fit that strayed to the
        // console would fail the test.
        for (int k = 0; k < 200; ++k) {
            torva::units::put(torva::kConsole, "dialogue line " + std::to_string(k));
            mine += "dialogue line " + std::to_string(k) + "\n";
        }
        // Both joins come before the comparisons, because until then the threads may still be
        // writing to the results and logs.
        t1.join();
        t2.join();
        expect_identical(ra, xa);
        expect_identical(rb, xb);
        // Each call ran under its own count, the other's call beside it.
        EXPECT_EQ(xa.threads, ra.threads);
        EXPECT_EQ(xb.threads, rb.threads);
        EXPECT_EQ(la.streams, ta.streams);
        EXPECT_EQ(lb.streams, tb.streams);
        // The lines of the fits went to their sinks, so the console holds the 200 dialogue lines
        // alone and the report unit stays empty.
        EXPECT_EQ(capture.text(torva::kConsole), mine);
        EXPECT_EQ(capture.text(torva::kReport), "");
    }
}

// Looks for output in three places: the count of report events formed, the captured text of the
// units, and files in an empty working directory.
TEST(Lines, WithoutASinkNothingIsWrittenAnywhere) {
    const fs::path work = torva_e2e::make_work_dir("torva_library_silent");
    ASSERT_FALSE(work.empty());
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process. Changing it makes a file opened by a
    // relative name land in the empty folder, where it can be detected; the old one is kept for
    // restoring.
    fs::current_path(work);
    torva::testing::UnitCapture capture;
    const torva::Dataset data = small();
    torva::FitRequest spec = automatic(1, 1, 1);
    // No line of the fits' events is formed at all (none is only thrown away).
    const long long formed = torva::report_events_formed();
    // Both entry points run without callbacks. The count was read just before them and must not
    // move, which proves that no line is even built and then dropped.
    torva::fit(data, spec);
    torva::bootstrap_lrt(data, spec, 1);
    EXPECT_EQ(torva::report_events_formed(), formed);
    for (int unit : {torva::kConsole, torva::kReport, torva::kScript, torva::kModel, torva::kBoot, torva::kStderr})
        EXPECT_EQ(capture.text(unit), "") << "unit " << unit;
    // The old directory comes back before the folder is removed, as later tests depend on it and
    // some platforms refuse to delete the current directory.
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(work)) << "files were written in the working directory";
    fs::remove_all(work);
}

// Without a sink the fit hands its own posteriors to the result; with one
// it copies them for the results' lines. The numbers are the same either
// way; the t-weights are kept for t components only.
TEST(Lines, TheResultsAreTheSameWithAndWithoutASink) {
    // Three kinds of fit are covered: a range with normal components, a t fit, and a start from a
    // partition, which runs no search.
    const torva::Dataset data = three_groups();
    torva::FitRequest normal = automatic(1, 2, 1);
    torva::FitRequest t = automatic(2, 2, 1);
    t.distribution = torva::Distribution::t;
    torva::FitRequest partition = automatic(2, 2, 1);
    partition.start = torva::StartKind::partition;
    // The labels go 1, 2, 1, 2 and so on. Labels count from 1, and each group needs a member or
    // the request would be refused.
    for (int j = 0; j < data.n; ++j) partition.partition.push_back(1 + j % 2);
    for (const torva::FitRequest& spec : {normal, t, partition}) {
        LineLog log;
        torva::Callbacks cb;
        cb.lines = log.sink();
        const torva::RunResult with = torva::fit(data, spec, cb);
        const torva::RunResult without = torva::fit(data, spec);
        expect_identical(with, without);
        // Shows that the run with a sink did write its posteriors to the report, so the comparison
        // above covers the case in which they are needed twice.
        EXPECT_FALSE(after_line(log[torva::Stream::report], " Posterior Probabilities").empty());
        for (const torva::FitOutcome& f : without.fits) {
            ASSERT_EQ(f.posteriors.size(), static_cast<std::size_t>(data.n) * f.g);
            // For t components there is one weight per observation and component, the same size as
            // the posteriors; otherwise the vector is empty.
            EXPECT_EQ(f.tweights.size(), spec.distribution == torva::Distribution::t ? f.posteriors.size() : 0u);
        }
    }
}

// A constant column: no start is accepted, so the final fit is skipped; from
// a partition the fit itself fails with the program's code.
TEST(Failures, SkippedSearchAndFailedFitCarryTheirStatus) {
    torva::Dataset data = small();
    // Sets the second of the three variables, index j * 3 + 1, to one value for all observations,
    // so its variance is zero in any group.
    for (int j = 0; j < data.n; ++j) data.x[static_cast<std::size_t>(j) * 3 + 1] = 1.5;

    LineLog log;
    torva::Callbacks cb;
    cb.lines = log.sink();
    // The call returns normally, since a constant column is a request error only when scaling is
    // asked for. Without scaling the trouble shows up in the fits and is reported through their
    // status.
    const torva::RunResult run = torva::fit(data, automatic(2, 2, 1), cb);
    ASSERT_EQ(run.fits.size(), 1u);
    const torva::FitOutcome& f = run.fits[0];
    EXPECT_TRUE(f.skipped);
    // A skipped fit has no log-likelihood, and NaN stands for that. The criteria built on it are
    // NaN as well, so they cannot win a comparison by accident.
    EXPECT_TRUE(std::isnan(f.log_likelihood));
    ASSERT_EQ(f.starts.size(), 6u);
    // The search still lists all six starts, each with a positive status that tells why it was not
    // accepted.
    for (const auto& s : f.starts) {
        EXPECT_FALSE(s.accepted);
        EXPECT_GT(s.status, 0);
    }
    EXPECT_TRUE(std::isnan(torva::criteria(f, data.n).bic));
    const auto& console = log[torva::Stream::console];
    EXPECT_NE(std::find(console.begin(), console.end(),
                        " No starting solution was accepted for 2 groups; the final fit for 2 groups is skipped."),
              console.end());

    torva::FitRequest from_partition = torva::dialogue_request();
    from_partition.g_min = from_partition.g_max = 2;
    from_partition.start = torva::StartKind::partition;
    // Observations 1 to 10 form group 1 and 11 to 20 group 2, so the partition itself is valid and
    // the failure can come only from the fit.
    for (int j = 0; j < data.n; ++j) from_partition.partition.push_back(j < 10 ? 1 : 2);
    const torva::FitOutcome failed = torva::fit(data, from_partition).fits.at(0);
    // A fit that ran and failed is told from one that never ran: it is not marked as skipped, and
    // its own code and text give the cause. The log-likelihood is NaN in both cases.
    EXPECT_FALSE(failed.skipped);
    EXPECT_EQ(failed.status, 5);
    EXPECT_EQ(failed.status_text, "a matrix could not be inverted, or a specific variance is zero or less");
    EXPECT_TRUE(std::isnan(failed.log_likelihood));
    EXPECT_TRUE(failed.posteriors.empty());
}

// One way to spoil a valid request: the change is applied to fresh data and a fresh request, and
// the message is the full text that the error must carry.
struct SpecCase {
    const char* name;
    std::function<void(torva::Dataset&, torva::FitRequest&)> change;
    const char* message;
};

// Each row begins from small() and automatic(2, 2, 1), which are accepted as they are, so the
// sizes in the messages follow from n = 20, p = 3 and g = 2.
TEST(RequestErrors, EachNamesItsField) {
    const std::vector<SpecCase> rows = {
        {"no rows", [](auto& d, auto&) { d.n = 0; }, "Dataset.n: expected at least 1 observation, got 0"},
        {"no columns", [](auto& d, auto&) { d.p = 0; }, "Dataset.p: expected at least 1 variable, got 0"},
        {"short matrix", [](auto& d, auto&) { d.x.pop_back(); }, "Dataset.x: expected n * p = 60 values, got 59"},
        {"NaN value", [](auto& d, auto&) { d.x[5] = std::nan(""); },
         "Dataset.x: the value of observation 2, variable 3 is not a finite number"},
        {"infinite value", [](auto& d, auto&) { d.x[0] = std::numeric_limits<double>::infinity(); },
         "Dataset.x: the value of observation 1, variable 1 is not a finite number"},
        {"names", [](auto& d, auto&) { d.names = {"a", "b"}; }, "Dataset.names: expected p = 3 names or none, got 2"},
        {"g_min", [](auto&, auto& s) { s.g_min = 0; }, "FitRequest.g_min: expected at least 1 component, got 0"},
        {"g_max", [](auto&, auto& s) { s.g_max = 1; s.g_min = 2; }, "FitRequest.g_max: expected a largest g of at least the smallest, 2, got 1"},
        {"q", [](auto&, auto& s) { s.q = 0; }, "FitRequest.q: expected at least 1 factor, got 0"},
        {"nu count",
         [](auto&, auto& s) { s.distribution = torva::Distribution::t; s.nu = {3.0, 4.0, 5.0}; },
         "FitRequest.nu: expected 1 value or one per component of the largest g (2), got 3"},
        {"common nu",
         [](auto&, auto& s) {
             // The distribution must be t for this row. Two values would suit g = 2 under the
             // per-component option, so it is the common option that makes the count wrong.
             s.distribution = torva::Distribution::t;
             s.nu_option = torva::NuOption::common;
             s.nu = {3.0, 4.0};
         },
         "FitRequest.nu: the common option takes 1 value, got 2"},
        {"nu value", [](auto&, auto& s) { s.distribution = torva::Distribution::t; s.nu = {0.0}; },
         "FitRequest.nu: value 1 is not a finite number above 0"},
        {"nu option",
         [](auto&, auto& s) { s.distribution = torva::Distribution::t; s.nu_option = static_cast<torva::NuOption>(5); },
         "FitRequest.nu_option: expected fixed, per_component, common or moments"},
        {"max_iter", [](auto&, auto& s) { s.max_iter = 0; }, "FitRequest.max_iter: expected at least 1 iteration, got 0"},
        {"random starts", [](auto&, auto& s) { s.search.random_starts = -1; },
         "SearchOptions.random_starts: expected 0 or more, got -1"},
        {"seed", [](auto&, auto& s) { s.search.seeds = {5, 7, 99999999}; },
         "SearchOptions.seeds: seed 3 must lie in 0 to 30322, got 99999999"},
        {"negative seed", [](auto&, auto& s) { s.search.seeds = {-1, 2, 3}; },
         "SearchOptions.seeds: seed 1 must lie in 0 to 30268, got -1"},
        {"subsample", [](auto&, auto& s) { s.search.subsample_percent = 0.0; },
         "SearchOptions.subsample_percent: expected a percentage above 0 and at most 100"},
        {"partition length",
         [](auto&, auto& s) { s.start = torva::StartKind::partition; s.partition.assign(19, 1); },
         "FitRequest.partition: expected n = 20 values, got 19"},
        {"partition label",
         [](auto&, auto& s) {
             // All labels are 1 except index 7, which gets 3. The message counts observations from
             // 1, hence observation 8. Group 2 has no member either, so the row also fixes that
             // the label check comes first.
             s.start = torva::StartKind::partition;
             s.partition.assign(20, 1);
             s.partition[7] = 3;
         },
         "FitRequest.partition: observation 8 has label 3; labels must lie in 1 to 2"},
        {"partition group",
         [](auto&, auto& s) { s.start = torva::StartKind::partition; s.partition.assign(20, 1); },
         "FitRequest.partition: group 2 has no members"},
        {"partition range",
         [](auto&, auto& s) { s.start = torva::StartKind::partition; s.g_max = 3; },
         "FitRequest.start: a partition start fits one g, not a range"},
        {"parameter weights",
         [](auto&, auto& s) { s.start = torva::StartKind::parameters; s.parameters.weights = {1.0}; },
         "FitRequest.parameters.weights: expected g = 2 values, got 1"},
        {"parameter means",
         [](auto&, auto& s) {
             // The weights have the right length, so the check passes them and reaches the means:
             // g * p = 2 * 3 = 6 are wanted and 5 are given. The covariances are still empty, so
             // the means must be checked before them.
             s.start = torva::StartKind::parameters;
             s.parameters.weights = {0.5, 0.5};
             s.parameters.means.assign(5, 0.0);
         },
         "FitRequest.parameters.means: expected g * p = 6 values, got 5"},
        {"parameter covariances",
         [](auto&, auto& s) {
             // Weights and means are now right, which leaves the covariances: full p x p matrices
             // for each component, 2 * 3 * 3 = 18 values, one of them absent.
             s.start = torva::StartKind::parameters;
             s.parameters.weights = {0.5, 0.5};
             s.parameters.means.assign(6, 0.0);
             s.parameters.covariances.assign(17, 0.0);
         },
         "FitRequest.parameters.covariances: expected g * p * p = 18 values, got 17"},
        {"parameter value",
         [](auto&, auto& s) {
             // All three lengths are right here, so only the NaN is left to be refused. It stands
             // at index 1 and is reported as value 2.
             s.start = torva::StartKind::parameters;
             s.parameters.weights = {0.5, std::nan("")};
             s.parameters.means.assign(6, 0.0);
             s.parameters.covariances.assign(18, 0.0);
         },
         "FitRequest.parameters.weights: value 2 is not a finite number"},
        {"singular moments",
         [](auto&, auto& s) {
             // Zero matrices pass the checks of length and finiteness, but they have no inverse.
             // The moments option needs one to estimate nu from the data, so the fault appears
             // only with t components and this option.
             s.start = torva::StartKind::parameters;
             s.distribution = torva::Distribution::t;
             s.nu_option = torva::NuOption::moments;
             s.parameters.weights = {0.5, 0.5};
             s.parameters.means.assign(6, 0.0);
             s.parameters.covariances.assign(18, 0.0);
         },
         "FitRequest.parameters.covariances: the stored matrices cannot be inverted for the moment estimates of nu"},
        {"constant column",
         [](auto& d, auto& s) {
             // Scaling divides by the standard deviation, which is zero for a constant column.
             // Index 1 in each row of three is column 2 in the message.
             s.scale = true;
             for (int j = 0; j < d.n; ++j) d.x[static_cast<std::size_t>(j) * 3 + 1] = 2.0;
         },
         "Dataset.x: column 2 has no positive variance, so the data cannot be standardised"},
    };
    for (const SpecCase& row : rows) {
        // Data and request are built anew for each row, so one row's change cannot reach the next.
        torva::Dataset data = small();
        torva::FitRequest spec = automatic(2, 2, 1);
        row.change(data, spec);
        try {
            torva::fit(data, spec);
            // This records a failure without leaving the loop, so the remaining rows are still
            // tried. The row's name tells which one it was.
            ADD_FAILURE() << row.name << ": no RequestError";
        } catch (const torva::RequestError& e) {
            EXPECT_STREQ(e.what(), row.message) << row.name;
        }
    }
}

// Covers the functions that take a model or a replication count, with the same demand that the
// whole message match.
TEST(RequestErrors, ModelAndBootstrapArguments) {
    const torva::Dataset data = small();
    torva::FitRequest spec = automatic(1, 1, 1);
    // A real fit supplies a valid model with g = 1, p = 3 and q = 1. The rows that spoil the model
    // or the data work on copies, so the order of the rows does not matter.
    const torva::Mixture m = torva::fit(data, spec).fits.at(0).model;
    const std::vector<std::pair<std::function<void()>, const char*>> rows = {
        {[&] { torva::FitRequest s = spec; s.start = torva::StartKind::partition; s.partition.assign(20, 1);
               // Twenty labels of 1 are a valid partition for g = 1, so it is the bootstrap's own
               // rule that refuses the request and not the check of the partition.
               torva::bootstrap_lrt(data, s, 1); },
         "FitRequest.start: the bootstrap takes automatic starts only"},
        {[&] { torva::bootstrap_lrt(data, spec, -1); }, "replications: expected 0 or more, got -1"},
        {[&] { torva::Dataset d = data; d.p = 2; d.x.resize(40); torva::score(m, d); },
         "Dataset.p: expected the model's p = 3, got 2"},
        {[&] { torva::Mixture bad = m; bad.means.pop_back(); torva::score(bad, data); },
         "Mixture.means: expected g * p = 3 values, got 2"},
        {[&] { torva::factor_scores(m, data, std::vector<int>(20, 1)); },
         "labels: observation 1 has component 1; components must lie in 0 to 0"},
        {[&] { torva::sample(m, 0, {1, 2, 3}); }, "sample.n: expected at least 1 observation, got 0"},
        {[&] { torva::sample(m, 5, {1, 30307, 3}); }, "seeds: seed 2 must lie in 0 to 30306, got 30307"},
    };
    // The calls were only stored above and run here, one by one. They refer to the locals of this
    // test, which are still alive.
    for (const auto& [call, message] : rows) {
        try {
            call();
            ADD_FAILURE() << message << ": no RequestError";
        } catch (const torva::RequestError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(Score, TrainingDataGiveTheFitsPosteriorsAndLogLikelihood) {
    const torva::Dataset data = three_groups();
    for (bool t : {false, true}) {
        // The library's own rules: the log-likelihood reported is that of the
        // parameters reported.
        torva::FitRequest spec;
        // The request is built from the defaults and not from automatic(), which would bring in
        // the dialogue's rules; only the search is borrowed from there.
        spec.g_min = spec.g_max = 3;
        spec.search = automatic(3, 3, 1).search;
        if (t) {
            spec.distribution = torva::Distribution::t;
            spec.nu = {8.0};
        }
        // The second pass thus joins t components with scaling, while the data given to score stay
        // unscaled.
        spec.scale = t;  // the scaled model scores the data on its own scale
        const torva::FitOutcome f = torva::fit(data, spec).fits.at(0);
        const torva::Scores s = torva::score(f.model, data);
        ASSERT_EQ(s.posteriors.size(), f.posteriors.size());
        // The posteriors lie between 0 and 1, so an absolute tolerance fits them. The
        // log-likelihood grows with the data and gets a relative one.
        for (std::size_t k = 0; k < s.posteriors.size(); ++k) EXPECT_NEAR(s.posteriors[k], f.posteriors[k], 1e-9);
        EXPECT_NEAR(s.log_likelihood, f.log_likelihood, 1e-12 * std::abs(f.log_likelihood));
        double sum = 0.0;
        for (double v : s.log_density) sum += v;
        // Equality is exact, so the total must be the plain sum of the densities in the order of
        // the observations. Adding them in another order could change the last bits.
        EXPECT_EQ(sum, s.log_likelihood);
        for (std::size_t j = 0; j < 150; ++j) {
            const double* tj = s.posteriors.data() + j * 3;
            // Labels count components from 0, unlike those of a partition start. On a tie
            // max_element takes the first, so the lower component wins.
            const int best = static_cast<int>(std::max_element(tj, tj + 3) - tj);
            EXPECT_EQ(s.labels[j], best);
        }
    }
}

// With one factor E(z | x) = b' D^-1 (x - mu) / (1 + b' D^-1 b).
TEST(FactorScores, OneFactorByTheClosedForm) {
    // The test works the formula out for each observation under its own component. With q = 1
    // there is one score per observation and one loading per variable.
    const torva::Dataset data = three_groups();
    const torva::FitOutcome f = torva::fit(data, automatic(3, 3, 1)).fits.at(0);
    const torva::Mixture& m = f.model;
    const torva::Scores s = torva::score(m, data);
    const std::vector<double> z = torva::factor_scores(m, data, s.labels);
    ASSERT_EQ(z.size(), 150u);
    for (std::size_t j = 0; j < 150; ++j) {
        // The label picks the component whose parameters apply; its entries begin at i * 4 in the
        // loadings, variances and means alike.
        const std::size_t i = static_cast<std::size_t>(s.labels[j]);
        // The denominator starts at 1, the leading term of 1 + b' D^-1 b, and the loop adds b * b
        // / d for each variable.
        double num = 0.0, den = 1.0;
        for (std::size_t k = 0; k < 4; ++k) {
            const double b = m.loadings[i * 4 + k], d = m.specific_variances[i * 4 + k];
            num += b / d * (data.x[j * 4 + k] - m.means[i * 4 + k]);
            den += b * b / d;
        }
        // The tolerance is relative for large scores and absolute near zero, where a purely
        // relative one would shrink to nothing.
        EXPECT_NEAR(z[j], num / den, 1e-10 * (1.0 + std::abs(num / den)));
    }
}

// With many variables (p > 150 + 10 q) the scores come without a p x p
// matrix, from D^-1 B (I + B' D^-1 B)^-1: against a solve of
// (B B' + D) beta = B by a dense Cholesky factor here.
TEST(FactorScores, ManyVariablesAgainstADenseSolve) {
    // These sizes are well past the bound: 400 against 150 + 10 * 3 = 180.
    const int g = 2, p = 400, q = 3, n = 30;
    // The seed is fixed, but the normal draws may differ between standard libraries. That does no
    // harm, as both sides of the comparison use the same values.
    std::mt19937_64 gen(8);
    std::normal_distribution<double> z(0.0, 1.0);
    torva::Mixture m;
    m.g = g;
    m.p = p;
    m.q = q;
    m.weights = {0.4, 0.6};
    for (int e = 0; e < g * p; ++e) m.means.push_back(0.5 * z(gen));
    for (int e = 0; e < g * p * q; ++e) m.loadings.push_back(z(gen));
    // The variances run from 0.2 to 0.2 + 0.01 * 49 = 0.69. They must be above zero for D to have
    // an inverse and for Sigma to have a Cholesky factor.
    for (int e = 0; e < g * p; ++e) m.specific_variances.push_back(0.2 + 0.01 * (e % 50));
    torva::Dataset data;
    data.n = n;
    data.p = p;
    for (int e = 0; e < n * p; ++e) data.x.push_back(z(gen));
    std::vector<int> labels(n);
    // The labels alternate 0, 1, 0, 1; the final loop relies on this when it steps through the
    // observations of one component.
    for (int j = 0; j < n; ++j) labels[j] = j % g;
    const std::vector<double> scores = torva::factor_scores(m, data, labels);
    ASSERT_EQ(scores.size(), static_cast<std::size_t>(n * q));
    for (int i = 0; i < g; ++i) {
        // L L' = Sigma_i, then beta = Sigma_i^-1 B_i column by column.
        std::vector<double> l(static_cast<std::size_t>(p) * p, 0.0), beta(static_cast<std::size_t>(p) * q);
        // Points at the p x q loadings of component i, stored by variable: factor f of variable r
        // is at r * q + f.
        const double* b = m.loadings.data() + static_cast<std::size_t>(i) * p * q;
        for (int r = 0; r < p; ++r)
            for (int c = 0; c <= r; ++c) {
                // Begins with the entry of D, which is zero off the diagonal. The next two loops
                // add B B' and subtract the part that the earlier columns of L already explain.
                double v = r == c ? m.specific_variances[static_cast<std::size_t>(i) * p + r] : 0.0;
                for (int f = 0; f < q; ++f) v += b[r * q + f] * b[c * q + f];
                for (int k = 0; k < c; ++k) v -= l[r * p + k] * l[c * p + k];
                // Rows are filled from the top and each from the left, so the diagonal element l[c
                // * p + c] used as divisor is ready: it was set when row c was done.
                l[r * p + c] = r == c ? std::sqrt(v) : v / l[c * p + c];
            }
        for (int f = 0; f < q; ++f) {
            std::vector<double> y(p);
            // Forward substitution for L y = b: each y[r] needs the values above it, so the rows
            // go downwards.
            for (int r = 0; r < p; ++r) {
                double v = b[r * q + f];
                for (int k = 0; k < r; ++k) v -= l[r * p + k] * y[k];
                y[r] = v / l[r * p + r];
            }
            // Back substitution for L' beta = y, from the last row to the first. The test r-- > 0
            // lowers r before the body, which therefore sees p - 1 down to 0. Only the lower
            // triangle is stored, so L' is read as l[k * p + r], with row and column exchanged.
            for (int r = p; r-- > 0;) {
                double v = y[r];
                for (int k = r + 1; k < p; ++k) v -= l[k * p + r] * beta[k * q + f];
                beta[r * q + f] = v / l[r * p + r];
            }
        }
        // Visits the observations with label i: 0, 2, 4 and so on for component 0, and 1, 3, 5 for
        // component 1.
        for (int j = i; j < n; j += g)
            for (int f = 0; f < q; ++f) {
                // The expected score is beta' (x - mu), the regression of factor f on the centred
                // observation.
                double expect = 0.0;
                for (int k = 0; k < p; ++k)
                    expect += beta[k * q + f] * (data.x[j * p + k] - m.means[static_cast<std::size_t>(i) * p + k]);
                EXPECT_NEAR(scores[j * q + f], expect, 1e-10 * (1.0 + std::abs(expect)));
            }
    }
}

TEST(Sample, SeedsRepeatAndProportionsFollowTheWeights) {
    torva::Mixture m;
    m.g = 2;
    m.p = 2;
    m.q = 1;
    // The two components lie far apart and have small variances beside that distance. The labels
    // are returned with the data, so nothing has to be classified.
    m.weights = {0.3, 0.7};
    m.means = {0.0, 0.0, 5.0, 5.0};
    m.loadings = {1.0, 0.5, 0.2, 0.1};
    m.specific_variances = {0.5, 0.5, 0.1, 0.1};
    const torva::Sample a = torva::sample(m, 20000, {11, 22, 33});
    const torva::Sample b = torva::sample(m, 20000, {11, 22, 33});
    // Only the first seed differs, by one, and that must be enough to give other data.
    const torva::Sample c = torva::sample(m, 20000, {12, 22, 33});
    ASSERT_EQ(a.data.n, 20000);
    ASSERT_EQ(a.data.x.size(), 40000u);
    EXPECT_EQ(a.data.x, b.data.x);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_NE(a.data.x, c.data.x);
    long long second = 0;
    double mean0 = 0.0;
    for (std::size_t j = 0; j < 20000; ++j) {
        // Labels are 0 or 1, so their sum is the number of observations from the second component,
        // and it serves below as the divisor of the mean.
        second += a.labels[j];
        if (a.labels[j] == 1) mean0 += a.data.x[j * 2];
    }
    // The standard error of the proportion is sqrt(0.3 * 0.7 / 20000), about 0.003, so 0.02 is
    // some six of them. For the mean the variance is 0.2 * 0.2 + 0.1 = 0.14 over about 14000
    // draws, which gives about 0.003 as well. Changed seeds should therefore still pass.
    EXPECT_NEAR(static_cast<double>(second) / 20000.0, 0.7, 0.02);
    EXPECT_NEAR(mean0 / static_cast<double>(second), 5.0, 0.05);
    // Sigma of component 0: b b' + D = [[1.5, 0.5], [0.5, 0.75]].
    EXPECT_EQ(torva::covariances(m)[0], 1.5);
    // The matrices are stored in full, row after row, so index 1 is the off-diagonal entry and
    // index 3 the second variance. All these numbers are exact in binary, which allows EXPECT_EQ.
    EXPECT_EQ(torva::covariances(m)[1], 0.5);
    EXPECT_EQ(torva::covariances(m)[3], 0.75);
}

TEST(Counts, FreeParametersByCovarianceDAndNuOption) {
    // A row gives the shape of a model and the expected count. The sums are left written out in
    // the order proportions, means, covariance part and nu, so that a wrong term can be found.
    struct Row {
        int p, q;
        torva::Covariance cov;
        bool common_d;
        torva::Distribution dist;
        torva::NuOption nu;
        long long want;  // g = 2
    };
    using C = torva::Covariance;
    using D = torva::Distribution;
    using N = torva::NuOption;
    // p = 6, q = 2 is identified: 1 proportion + 12 means + loadings (6 * 2 - 1
    // = 11 each) + D + nu. p = 3, q = 2 is beyond the bound: each covariance
    // counts as the full one it equals (6), whatever the form of D.
    const std::vector<Row> rows = {
        {6, 2, C::unrestricted, false, D::normal, N::per_component, 1 + 12 + 22 + 12},
        {6, 2, C::unrestricted, true, D::normal, N::per_component, 1 + 12 + 22 + 6},
        {6, 2, C::equal, false, D::normal, N::per_component, 1 + 12 + 11 + 6},
        {6, 2, C::unrestricted, false, D::t, N::fixed, 1 + 12 + 22 + 12},
        {6, 2, C::unrestricted, false, D::t, N::per_component, 1 + 12 + 22 + 12 + 2},
        {6, 2, C::unrestricted, false, D::t, N::common, 1 + 12 + 22 + 12 + 1},
        {6, 2, C::equal, true, D::t, N::moments, 1 + 12 + 11 + 6 + 2},
        {3, 2, C::unrestricted, false, D::normal, N::per_component, 1 + 6 + 12},
        {3, 2, C::unrestricted, true, D::normal, N::per_component, 1 + 6 + 12},
        {3, 2, C::equal, false, D::normal, N::per_component, 1 + 6 + 6},
        {3, 8, C::unrestricted, false, D::normal, N::per_component, 1 + 6 + 12},
        {2, 1, C::unrestricted, false, D::normal, N::per_component, 1 + 4 + 6},
        {4, 3, C::equal, true, D::t, N::common, 1 + 8 + 10 + 1},
    };
    for (const Row& r : rows) {
        // Only the shape is set and no parameter values, since the count follows from the shape
        // alone. The first row gives 1 + 12 + 22 + 12 = 47. A fixed nu adds nothing, a common one
        // adds 1, and the per-component and moments options add one for each component.
        torva::Mixture m;
        m.g = 2;
        m.p = r.p;
        m.q = r.q;
        m.covariance = r.cov;
        m.common_d = r.common_d;
        m.distribution = r.dist;
        m.nu_option = r.nu;
        EXPECT_EQ(torva::free_parameters(m), r.want) << "p = " << r.p << ", q = " << r.q;
    }
}

TEST(Counts, IdentifiedFactorsAndWhereARangeStops) {
    // (p - q)^2 >= p + q; the count of one component reaches p(p+1)/2 from
    // the first q at which that fails or holds with equality.
    struct Row {
        // For p = 13 the bound lies between q = 8, where 25 >= 21 holds, and q = 9, where 16 >= 22
        // fails.
        int p, q;
        bool identified;
    };
    for (const Row& r : std::vector<Row>{{2, 1, false}, {3, 1, true}, {4, 1, true}, {4, 2, false}, {6, 3, true},
                                         {13, 8, true}, {13, 9, false}, {64, 53, true}, {64, 54, false}})
        EXPECT_EQ(torva::identified(r.p, r.q), r.identified) << "p = " << r.p << ", q = " << r.q;
    // With p = 2 even one factor is beyond the bound, as (2 - 1)^2 = 1 is less than 3, so the
    // range stops at 1.
    EXPECT_EQ(torva::saturating_factors(2), 1);
    // For p = 4, one factor gives 9 > 5 and leaves the count below the full one; two give 4 < 6,
    // so 2 is the first to reach it.
    EXPECT_EQ(torva::saturating_factors(4), 2);
    EXPECT_EQ(torva::saturating_factors(6), 3);  // (6 - 3)^2 = 9 = 6 + 3: identified and full
    EXPECT_EQ(torva::saturating_factors(13), 9);
    // Checks both sides of the stopping point for each p: at q the count equals that of p means
    // and a full covariance, and one factor fewer falls short of it. With g = 1 there is no free
    // proportion to add.
    for (int p = 1; p <= 40; ++p) {
        const int q = torva::saturating_factors(p);
        torva::Mixture m;
        m.g = 1;
        m.p = p;
        m.q = q;
        EXPECT_EQ(torva::free_parameters(m), p + p * (p + 1) / 2) << "p = " << p;
        // A model needs at least one factor, so where the range already stops at 1, as for p = 1
        // to 3, there is nothing below to compare.
        if (q > 1) {
            m.q = q - 1;
            EXPECT_LT(torva::free_parameters(m), p + p * (p + 1) / 2) << "p = " << p;
        }
    }
}

TEST(Counts, TheChoiceSkipsDegenerateFitsUnlessAsked) {
    const unsigned fell = torva::flag_likelihood_fell, small = torva::flag_small_component,
                   over = torva::flag_overparameterised, warn = torva::flag_at_floor | torva::flag_not_identified |
                                                              torva::flag_not_converged;
    // NaN stands for the criterion of a fit that was skipped.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        std::vector<double> values;
        std::vector<unsigned> flags;
        // The expected positions, counted from 0, when degenerate fits are passed over and when
        // they are admitted; -1 means that no fit can be chosen.
        int strict, any;
    };
    const std::vector<Row> rows = {
        {"smallest", {3.0, 1.0, 2.0}, {0, 0, 0}, 1, 1},
        {"tie keeps the first", {2.0, 1.0, 1.0}, {0, 0, 0}, 1, 1},
        {"a degenerate best passed over", {3.0, 1.0, 2.0}, {0, over, 0}, 2, 1},
        {"every degenerate flag", {1.0, 2.0, 3.0, 4.0}, {fell, small, over, 0}, 3, 0},
        {"warnings are no reason", {1.0, 2.0}, {warn, 0}, 0, 0},
        {"skipped fits have no value", {nan, 5.0}, {0, 0}, 1, 1},
        {"nothing to choose", {nan, 1.0}, {0, fell}, -1, 1},
    };
    // The smallest value wins in both calls; the last argument decides whether degenerate fits may
    // compete. In the last row the only fit with a value is degenerate, so the strict choice finds
    // none and the other takes index 1.
    for (const Row& r : rows) {
        EXPECT_EQ(torva::choose_fit(r.values, r.flags, false), r.strict) << r.name;
        EXPECT_EQ(torva::choose_fit(r.values, r.flags, true), r.any) << r.name;
    }
    // Names are joined by a comma without a blank, and no flags give an empty text.
    EXPECT_EQ(torva::flag_text(fell | torva::flag_at_floor), "likelihood_fell,at_floor");
    EXPECT_EQ(torva::flag_text(0), "");
}

TEST(Counts, CriteriaOfAFit) {
    const torva::Dataset data = three_groups();
    const torva::FitOutcome f = torva::fit(data, automatic(3, 3, 1)).fits.at(0);
    const torva::Criteria c = torva::criteria(f, data.n);
    // With g = 3, p = 4 and q = 1 these are 2 free proportions, 12 means, 3 * 4 loadings and 3 * 4
    // specific variances, 38 in all. The numbers 38 and 76 below rest on this.
    EXPECT_EQ(c.k, 2 + 12 + 12 + 12);
    EXPECT_EQ(c.bic, -2.0 * f.log_likelihood + 38.0 * std::log(150.0));
    EXPECT_EQ(c.aic, -2.0 * f.log_likelihood + 76.0);
    double entropy = 0.0;
    // Adds the log of each observation's largest posterior. A posterior is at most 1, so the sum
    // is zero or less, and subtracting twice of it can only raise the ICL above the BIC.
    for (std::size_t j = 0; j < 150; ++j)
        entropy += std::log(*std::max_element(f.posteriors.begin() + static_cast<std::ptrdiff_t>(j * 3),
                                              f.posteriors.begin() + static_cast<std::ptrdiff_t>(j * 3 + 3)));
    EXPECT_EQ(c.icl, c.bic - 2.0 * entropy);
    EXPECT_GE(c.icl, c.bic);
}

TEST(Seeds, FromAnyIntegerInsideTheGeneratorsRange) {
    // The values include zero, close neighbours, one just above the first seed's upper limit and
    // the largest 64-bit integer, where a careless narrowing to int would show.
    const std::vector<std::uint64_t> values = {0, 1, 2, 42, 30269, std::numeric_limits<std::uint64_t>::max()};
    std::vector<std::array<int, 3>> seen;
    for (std::uint64_t v : values) {
        const std::array<int, 3> s = torva::seeds_from(v);
        // The same integer must give the same seeds each time, or a run could not be repeated from
        // it.
        EXPECT_EQ(s, torva::seeds_from(v));
        // The upper limits are those that the requests accept for each seed. Zero is accepted
        // there too, but is never wanted from this function, so the lower limit is 1.
        EXPECT_GE(s[0], 1);
        EXPECT_LE(s[0], 30268);
        EXPECT_GE(s[1], 1);
        EXPECT_LE(s[1], 30306);
        EXPECT_GE(s[2], 1);
        EXPECT_LE(s[2], 30322);
        // No two of the tried integers may share a triple, neighbours such as 0, 1 and 2 included.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), s), seen.end()) << v;
        seen.push_back(s);
    }
}

// Every option's name reads back as the option; other text (a dialogue
// number, another case) is refused and leaves the value as it was.
TEST(OptionNames, ReadBackAndRefuseOtherText) {
    // Works for any option type from three things: its values, the function that names a value,
    // and the one that reads a name into its second argument and tells whether it knew it. At
    // least two values are needed.
    auto round_trip = [](auto options, auto name_of, auto named) {
        for (auto o : options) {
            // The target starts as a different option, so the check below cannot pass unless the
            // reader really stored the value.
            auto back = options[0] == o ? options[1] : options[0];
            EXPECT_TRUE(named(name_of(o), back)) << name_of(o);
            EXPECT_EQ(back, o) << name_of(o);
        }
        // The other texts must be refused and the target left alone: a wrong case, a trailing
        // blank and an unfinished name all count as unknown.
        auto kept = options[1];
        for (const char* other : {"", "1", "Equal", "t ", "auto_"}) {
            EXPECT_FALSE(named(other, kept)) << other;
            EXPECT_EQ(kept, options[1]);
        }
    };
    using namespace torva;
    // The functions are passed by name to auto parameters, so none of them may be overloaded, or
    // the type could not be deduced.
    round_trip(std::vector{Covariance::equal, Covariance::unrestricted}, covariance_name, covariance_named);
    round_trip(std::vector{Distribution::normal, Distribution::t}, distribution_name, distribution_named);
    round_trip(std::vector{NuOption::fixed, NuOption::per_component, NuOption::common, NuOption::moments},
               nu_option_name, nu_option_named);
    round_trip(std::vector{StartKind::automatic, StartKind::partition, StartKind::parameters}, start_name,
               start_named);
    round_trip(std::vector{LoadingsInit::eigen, LoadingsInit::random}, loadings_name, loadings_named);
}

TEST(Bootstrap, PValueCountsTheObservedValue) {
    const torva::Dataset data = small();
    torva::FitRequest spec = automatic(1, 1, 1);
    // The values are given by position and so depend on the order of the search fields; a field
    // put between them would shift their meaning.
    spec.search = {2, 100.0, 2, torva::LoadingsInit::eigen, {3, 4, 5}};
    const torva::BootstrapResult r = torva::bootstrap_lrt(data, spec, 4);
    ASSERT_EQ(r.replicates.size(), 4u);
    // Replicates without a statistic are NaN and count neither above nor below the line of the
    // fraction.
    int at_least = 0, valid = 0;
    for (double v : r.replicates)
        if (!std::isnan(v)) {
            ++valid;
            at_least += v >= r.statistic;
        }
    // The data's own statistic counts as one more value that reaches itself. With 4 valid
    // replicates and 1 at or above it, p = (1 + 1) / (1 + 4) = 0.4; it can never be 0.
    EXPECT_EQ(r.p_value, (1.0 + at_least) / (1.0 + valid));
    EXPECT_EQ(r.fit_g.g, 1);
    EXPECT_EQ(r.fit_g1.g, 2);
    // The statistic is twice the gain in log-likelihood from one component to two.
    EXPECT_NEAR(r.statistic, 2.0 * (r.fit_g1.log_likelihood - r.fit_g.log_likelihood), 1e-9);
}

// Two groups cannot be fitted to the tied points of this case, so the data's
// pair gives no statistic; each replicate keeps its own place, as the
// bootstrap file numbers them (only "Resample  4 : 12.2436366" there).
TEST(Bootstrap, ReplicatesKeepTheirPlacesWhenTheDataGiveNoStatistic) {
    std::size_t used = 0;
    // Reads the 10 observations of 2 variables of the end-to-end case, so the value expected below
    // can be compared with that case's bootstrap file.
    const torva::Dataset data =
        dataset(numbers(cases_dir() / "mode3_bootstrap_original_skipped" / "tied.dat"), 10, 2, {}, used);
    torva::FitRequest spec = automatic(1, 1, 1);
    spec.search = {0, 100.0, 1, torva::LoadingsInit::eigen, {5, 6, 7}};
    const torva::BootstrapResult r = torva::bootstrap_lrt(data, spec, 4);
    EXPECT_TRUE(r.fit_g1.skipped);
    EXPECT_TRUE(std::isnan(r.statistic));
    // One valid replicate does not help: without a statistic from the data there is nothing to
    // compare it with, so the p-value is NaN.
    EXPECT_TRUE(std::isnan(r.p_value));
    ASSERT_EQ(r.replicates.size(), 4u);
    // The first three replicates failed and still hold their places. If they were dropped, the
    // fourth would move to index 0 and no longer match its number in the file.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(r.replicates[static_cast<std::size_t>(i)])) << i;
    // The tolerance follows from the seven decimals of the printed value.
    EXPECT_NEAR(r.replicates[3], 12.2436366, 1e-7);
}

}  // namespace

// A fit's status as a name beside the program's code, both ways; the
// streams by name.
TEST(Names, FitStatusesAndStreams) {
    // Each row ties a code to its status and its name. Codes can be negative, and the sign is part
    // of the code.
    const std::vector<std::tuple<int, torva::FitStatus, const char*>> rows = {
        {0, torva::FitStatus::ok, "ok"},
        {2, torva::FitStatus::not_positive_definite, "not_positive_definite"},
        {22, torva::FitStatus::empty_component, "empty_component"},
        {-3, torva::FitStatus::last_finite_iteration, "last_finite_iteration"},
        {-53, torva::FitStatus::nu_capped, "nu_capped"},
        {-111, torva::FitStatus::zero_density, "zero_density"},
    };
    // The first two checks go from code to status and back, so an error in either direction is
    // found. The names are C strings and need STREQ, which compares the text and not the pointers.
    for (const auto& [code, status, name] : rows) {
        EXPECT_EQ(torva::fit_status_of(code), status) << name;
        EXPECT_EQ(torva::status_code(status), code) << name;
        EXPECT_STREQ(torva::fit_status_name(status), name);
    }
    // A code without a name of its own becomes other, so the code cannot be recovered from the
    // status in that case.
    EXPECT_EQ(torva::fit_status_of(7), torva::FitStatus::other);
    EXPECT_EQ(torva::fit_status_text(torva::FitStatus::ok), "");
    EXPECT_EQ(torva::fit_status_text(torva::FitStatus::nu_capped), "a degree of freedom was capped at 300");
    EXPECT_STREQ(torva::stream_name(torva::Stream::result_script), "result_script");
    // A fit's outcome carries both.
    torva::FitRequest spec = automatic(2, 2, 1);
    const torva::FitOutcome f = torva::fit(small(), spec).fits.at(0);
    // Holds whatever the outcome of the fit, since it only asks that the two fields agree.
    EXPECT_EQ(f.fit_status, torva::fit_status_of(f.status));
}
