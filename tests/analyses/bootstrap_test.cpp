/*
 * Checks the bootstrap test of g against g + 1 groups from the layout of its summary up to whole
 * runs. The first tests hand fixed statistics to the summary writer and the sort and compare the
 * exact text or order that results. The later ones run bootstrap() on a small two-group sample
 * through a fixture that captures the console, report, script, model, side and error units but
 * lets the bootstrap file reach the disk, where it is read back. A derived fixture adds a data
 * file from which the run reads further partitions, and one test listens to the events directly
 * instead of reading lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/fit_lines.h"
#include "analyses/bootstrap.h"
#include "analyses/mixture_data.h"
#include "report/bootstrap_lines.h"
#include "input/start_readers.h"
#include "support/text_lines.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using torva::testing::lines_of;
using torva::testing::read_file;

// Captures the bootstrap unit before the summary is written, so no file is needed; the text is
// returned by value because the capture ends with this function.
std::string summary(int g, const BootstrapValues& xlam) {
    testing::UnitCapture cap{kBoot};
    write_bootstrap_summary(g, xlam);
    return cap.text(kBoot);
}

// Both lists are written even without a replicate, so the original's line appears twice. The
// comparison covers the whole text, blank-filled lines and trailing blanks included.
TEST(BootstrapSummary, WithOnlyTheOriginalSampleHasOnlyTheOriginalLines) {
    EXPECT_EQ(summary(1, {12.5, {}, {}}),
              "\n"
              "\n"
              "  g= 1   versus g= 2\n"
              "\n"
              "\n"
              "  2(log(L_2)-log(L_1)):\n"
              "\n"
              " *****UNSORTED OUTPUT*****\n"
              "       \n"
              "  Original data set: 12.5000000    \n"
              "       \n"
              " *****SORTED OUTPUT*****\n"
              "       \n"
              "  Original data set: 12.5000000    \n");
}

// The first heading keeps two places for its numbers, while the second one goes from one place to
// two once g + 1 has two digits: g = 8 gives L_9 and L_8, g = 9 gives L_10 and "L_ 9".
TEST(BootstrapSummary, SecondHeadingWidensItsFieldsWhenGPlusOneReachesTen) {
    EXPECT_NE(summary(8, {1.0, {}, {}}).find("\n  g= 8   versus g= 9\n\n\n  2(log(L_9)-log(L_8)):\n\n"),
              std::string::npos);
    // two-digit fields for both numbers, so 9 is written " 9"
    EXPECT_NE(summary(9, {1.0, {}, {}}).find("\n  g= 9   versus g=10\n\n\n  2(log(L_10)-log(L_ 9)):\n\n"),
              std::string::npos);
}

// The unsorted list keeps the order given and the sorted one ascends, each value taking its
// replicate number along: 3, 1, 2 of replicates 1, 2, 3 become 1, 2, 3 of replicates 2, 3, 1. Here
// the numbers equal the positions; the next test, with a gap in them, tells the two apart.
TEST(BootstrapSummary, NumbersTheUnsortedListByPositionAndTheSortedOneByReplicate) {
    const std::string text = summary(2, {40.0, {3.0, 1.0, 2.0}, {1, 2, 3}});
    EXPECT_NE(text.find(" *****UNSORTED OUTPUT*****\n"
                        "       \n"
                        "  Original data set: 40.0000000    \n"
                        "       Resample  1 : 3.00000000    \n"
                        "       Resample  2 : 1.00000000    \n"
                        "       Resample  3 : 2.00000000    \n"
                        "       \n"
                        " *****SORTED OUTPUT*****\n"
                        "       \n"
                        "  Original data set: 40.0000000    \n"
                        "       Resample  2 : 1.00000000    \n"
                        "       Resample  3 : 2.00000000    \n"
                        "       Resample  1 : 3.00000000    \n"),
              std::string::npos)
        << text;
}

TEST(BootstrapSummary, AnOriginalWithoutAValueShowsZeroAndResamplesKeepTheirNumbers) {
    // the original pair and replicate 2 gave no value
    const std::string text = summary(1, {0.0, {5.0, 1.0}, {1, 3}});
    // The second value is labelled 3, not 2, in the unsorted list too, so the label comes from the
    // replicate numbers. A zero fills its whole field in exponent form, hence no blank after the
    // colon.
    EXPECT_NE(text.find(" *****UNSORTED OUTPUT*****\n"
                        "       \n"
                        "  Original data set:0.000000000E+00\n"
                        "       Resample  1 : 5.00000000    \n"
                        "       Resample  3 : 1.00000000    \n"
                        "       \n"
                        " *****SORTED OUTPUT*****\n"
                        "       \n"
                        "  Original data set:0.000000000E+00\n"
                        "       Resample  3 : 1.00000000    \n"
                        "       Resample  1 : 5.00000000    \n"),
              std::string::npos)
        << text;
}

TEST(SortStatistics, ExchangesOnlyStrictlyGreaterEarlierValuesCarryingTheReplicates) {
    struct Case {
        std::vector<double> in, sorted;
        std::vector<int> replicate_in, replicate;
    };
    // The last case pins the order of ties: exchanging the first and third of 2, 2, 1 leaves the
    // replicates as 3, 2, 1, where a stable sort would give 3, 1, 2. Replacing the sort by a
    // stable one would therefore change the output.
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{7.0}, {7.0}, {4}, {4}},
        {{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, {1, 2, 3}, {1, 2, 3}},  // already ascending
        {{3.0, 1.0, 2.0}, {1.0, 2.0, 3.0}, {1, 2, 3}, {2, 3, 1}},
        {{3.0, 1.0, 2.0}, {1.0, 2.0, 3.0}, {2, 5, 6}, {5, 6, 2}},  // numbers with gaps
        // the exchange sort is not stable: equal values keep no order of their own
        {{2.0, 2.0, 1.0}, {1.0, 2.0, 2.0}, {1, 2, 3}, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        // sort_statistics works in place on both lists, so it gets copies and the table stays
        // constant.
        std::vector<double> values = c.in;
        std::vector<int> replicate = c.replicate_in;
        sort_statistics(values, replicate);
        EXPECT_EQ(values, c.sorted);
        EXPECT_EQ(replicate, c.replicate);
    }
}

// The values depend on the clock and cannot be compared with fixed ones; only the range is
// checked, over repeated calls, with 0 allowed and 1 excluded.
TEST(ClockSeededUniforms, AreInTheUnitInterval) {
    for (int k = 0; k < 20; ++k)
        for (double u : clock_seeded_uniforms()) {
            EXPECT_GE(u, 0.0);
            EXPECT_LT(u, 1.0);
        }
}


// --- whole runs of the test ---------------------------------------------------

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Counts matches that do not overlap, since the search resumes behind the one found. `part`
    // must not be empty, or the position would never advance.
    for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
    return n;
}

class BootstrapRun : public ::testing::Test {
protected:
    // Twenty points around each of two distant centres give n = 40 and p = 2, the numbers the
    // tests expect; the distance makes two groups fit clearly better than one.
    BootstrapRun() : s(testing::mixture_state(20, {{0.0, 0.0}, {9.0, 9.0}}, 1.5, 1, 2)) {
        path = ::testing::TempDir() + "torva_boot_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // The bootstrap file is appended to, so a file left by an earlier run would shift every
        // line the tests index. The test's name in the path keeps the tests from sharing one.
        std::remove(path.c_str());
        s.bootfile = path;
        // `lines` was built with an empty path because members are initialised before this body
        // sets `path`; it is replaced here by one that knows the file.
        lines = BootstrapLines(path);
        s.events = &report_lines();  // the dialogue's lines, which these tests read
        st.imode = 2;
        // With both bounds at 1 the run makes a single comparison, g = 1 against g = 2.
        st.gmin = st.gmax = 1;
        st.istart = 3.0;
        // These two counts supply the starts of the fits; with both at zero no fit gets a start,
        // which a later test relies on.
        st.nrand = 2;
        st.nkmean = 2;
    }
    ~BootstrapRun() override { std::remove(path.c_str()); }

    State s;
    Settings st;
    std::string path;
    BootstrapLines lines{""};  // the dialogue's lines of the bootstrap, into path
    // kBoot is left out on purpose: capturing it would keep the bootstrap lines from the file that
    // the tests read.
    testing::UnitCapture cap{kConsole, kReport, kScript, kModel, kSide, kStderr};
};

TEST_F(BootstrapRun, AppendsReplicateHeadingsCriteriaAndSummaryAfterEarlierContents) {
    {
        // The inner block closes the stream, so the earlier line is on disk before the run appends
        // to the file.
        std::ofstream earlier(path);
        earlier << "from an earlier run\n";
    }
    st.nboot = 1;
    // This kind of start takes nothing from the data file, so a reader without a stream is enough.
    FreeReader none(nullptr, "none");
    bootstrap(s, st, none, &lines);

    const std::vector<std::string> l = lines_of(read_file(path));
    // Stops the test here if lines are lacking, as the fixed indices below would run past the end.
    ASSERT_GE(l.size(), 9u);
    EXPECT_EQ(l[0], "from an earlier run");
    EXPECT_EQ(l[1], " ORIGINAL SAMPLE");
    EXPECT_EQ(l[2].substr(0, 19), " #of components=  1");
    EXPECT_EQ(l[3].substr(0, 19), " #of components=  2");
    EXPECT_EQ(l[4], "      ");
    EXPECT_EQ(l[5], " RESAMPLE: 1");
    EXPECT_EQ(l[6].substr(0, 19), " #of components=  1");
    EXPECT_EQ(l[7].substr(0, 19), " #of components=  2");
    EXPECT_EQ(l[8], "");
    EXPECT_NE(read_file(path).find("  g= 1   versus g= 2\n"), std::string::npos);

    // the first -2 log Lambda is the difference of the original sample's two -2LOGL values
    const double m2l_g = std::stod(l[2].substr(53));
    const double m2l_g1 = std::stod(l[3].substr(53));
    // The original's line occurs in both lists; the loop keeps the last, from the sorted one. Its
    // label is 20 characters long, so the number is read from position 20.
    std::string original;
    for (const auto& line : l)
        if (line.rfind("  Original data set:", 0) == 0) original = line;
    ASSERT_FALSE(original.empty());
    const double lam = std::stod(original.substr(20));
    // The file holds rounded decimals, so the difference is compared with a tolerance relative to
    // the larger fit value, not exactly.
    EXPECT_NEAR(lam, m2l_g - m2l_g1, 1e-6 * std::fabs(m2l_g));
    EXPECT_GT(lam, 0.0);  // two groups fit these data far better than one

    const std::string rep = cap.text(kReport);
    EXPECT_EQ(count_of(rep, "         *****STARTING BOOTSTRAP*****\n"), 1u);
    EXPECT_EQ(count_of(rep, "        ***************************\n"), 4u);
    EXPECT_EQ(count_of(rep, " DOING ORIGINAL SAMPLE\n"), 1u);
    EXPECT_EQ(count_of(rep, " DOING RESAMPLE: 1\n"), 1u);
    // Expected twice because nboot = 1 makes two passes, the original sample and one resample; the
    // 40 rows are both groups together.
    EXPECT_EQ(count_of(rep, " Number of Rows= 40\n Number of Columns= 2\n Number of Factors= 1\n"
                            " Number of Groups= 1\n"),
              2u);
    EXPECT_EQ(count_of(rep, " Number of points= 40\n Number of Variables= 2\n"
                            " Number of Components= 2\n"),
              2u);
    EXPECT_EQ(count_of(cap.text(kConsole), " DOING RESAMPLE: 1\n"), 1u);
    // three model-file blocks a replicate: 1, 2 and 1 components of p = 2, q = 1
    EXPECT_EQ(count_of(cap.text(kModel), "\n"), 2u * (5 + 9 + 5));
    // The side file belongs to the partition start, so this run must leave it empty.
    EXPECT_EQ(cap.text(kSide), "");
}

TEST_F(BootstrapRun, WithoutReplicationsTheSummaryHoldsOnlyTheOriginalSample) {
    st.nboot = 0;
    FreeReader none(nullptr, "none");
    bootstrap(s, st, none, &lines);
    const std::string text = read_file(path);
    EXPECT_EQ(count_of(text, "#of components="), 2u);
    EXPECT_EQ(count_of(text, "RESAMPLE"), 0u);
    EXPECT_EQ(count_of(text, "Resample"), 0u);
    // Once in the unsorted list and once in the sorted one.
    EXPECT_EQ(count_of(text, "  Original data set:"), 2u);
}

TEST_F(BootstrapRun, FitsWithoutAStartGiveNoStatisticAndNoSample) {
    st.nboot = 1;
    st.nrand = 0;
    st.nkmean = 0;
    // Kept to show that a run without any fit leaves the observations as they were, with no
    // bootstrap sample put in their place.
    const std::vector<double> x = s.x;
    FreeReader none(nullptr, "none");
    bootstrap(s, st, none, &lines);
    const std::string text = read_file(path);
    // Two fits for the original and two for the one replicate asked for make four lines, each with
    // zero in place of a value.
    EXPECT_EQ(count_of(text, "-2LOGL=0.000000000E+00\n"), 4u);
    EXPECT_EQ(count_of(text, "Resample"), 0u);
    EXPECT_EQ(count_of(text, "  Original data set:0.000000000E+00\n"), 2u);
    EXPECT_EQ(s.x, x);
}

// The events of a run, as told: each statistic is the difference of its
// pair's -2 log L, in the order replicate, g fit, g + 1 fit, statistic, end;
// the summary holds the statistics told.
TEST_F(BootstrapRun, TellsEachReplicatesCriteriaAndStatisticInOrder) {
    // Records the events as a string of letters with their numbers, so that one comparison checks
    // the whole sequence, and keeps the values for the checks that follow.
    struct Told : BootstrapEvents {
        std::string order;
        std::vector<FitCriterion> criteria;
        std::vector<double> statistics;
        BootstrapValues summary_values;
        void started() override { order += "S"; }
        void replicate_begun(const ReplicateForm& f, int g) override {
            order += "B" + std::to_string(f.r) + std::to_string(g);
            EXPECT_EQ(f.n, 40);
            EXPECT_EQ(f.p, 2);
        }
        void larger_begun(const ReplicateForm&, int g1) override { order += "L" + std::to_string(g1); }
        void criterion(const FitCriterion& c) override {
            order += "C";
            criteria.push_back(c);
        }
        void statistic(int r, double value) override {
            order += "T" + std::to_string(r);
            statistics.push_back(value);
        }
        void replicate_ended(int r) override { order += "E" + std::to_string(r); }
        void summary(int, const BootstrapValues& v) override {
            order += "Z";
            summary_values = v;
        }
    };
    st.nboot = 2;
    // One thread, and four (the replicates side by side): the same values.
    const State start = s;
    // Sized before the runs, so the addresses passed to bootstrap() stay valid.
    std::vector<Told> runs(2);
    for (std::size_t k = 0; k < 2; ++k) {
        // Each run works on its own copy of the same starting state; only the number of threads
        // differs.
        State run = start;
        run.exec = Execution{k == 0 ? 1 : 4};
        FreeReader none(nullptr, "none");
        bootstrap(run, st, none, &runs[k]);
    }
    const Told& told = runs[0];
    // Replicate 0 is the original sample: B01 opens it with g = 1, C is that fit, L2 C the fit
    // with two groups, T0 its statistic and E0 its end. Replicates 1 and 2 repeat the pattern, and
    // Z, the summary, comes once at the end.
    EXPECT_EQ(told.order, "SB01CL2CT0E0B11CL2CT1E1B21CL2CT2E2Z");
    ASSERT_EQ(told.criteria.size(), 6u);
    ASSERT_EQ(told.statistics.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        const FitCriterion& a = told.criteria[2 * r];
        const FitCriterion& b = told.criteria[2 * r + 1];
        EXPECT_EQ(a.g, 1);
        EXPECT_EQ(b.g, 2);
        EXPECT_FALSE(a.side);
        // Exact equality is right here: events carry the doubles themselves, not the rounded text
        // of the file.
        EXPECT_EQ(told.statistics[r], a.m2logl - b.m2logl);
        // BIC = d ln(n) - 2 log L with the program's count d = g + g p + p + g p q - 1
        // (q = 1): 6 and 11 for g = 1 and 2 of p = 2
        EXPECT_NEAR(a.bic, 6 * std::log(40.0) + a.m2logl, 1e-5 * std::fabs(a.bic));
        // The counts come out as 1 + 2 + 2 + 2 - 1 = 6 and 2 + 4 + 2 + 4 - 1 = 11.
        EXPECT_NEAR(b.bic, 11 * std::log(40.0) + b.m2logl, 1e-5 * std::fabs(b.bic));
    }
    EXPECT_EQ(told.summary_values.original, told.statistics[0]);
    // The statistic of replicate 0 is held apart as the original, so the list starts with
    // replicate 1.
    EXPECT_EQ(told.summary_values.values, (std::vector<double>{told.statistics[1], told.statistics[2]}));
    EXPECT_EQ(told.summary_values.replicate, (std::vector<int>{1, 2}));
    const Told& side_by_side = runs[1];
    // Replicates formed side by side must still be told in replicate order, and with identical
    // bits, so neither the order nor the results may depend on the number of threads.
    EXPECT_EQ(side_by_side.order, told.order);
    EXPECT_EQ(side_by_side.statistics, told.statistics);
    for (std::size_t i = 0; i < told.criteria.size(); ++i) {
        EXPECT_EQ(side_by_side.criteria[i].bic, told.criteria[i].bic) << i;
        EXPECT_EQ(side_by_side.criteria[i].m2logl, told.criteria[i].m2logl) << i;
    }
    // Told to no lines, no bootstrap file is written.
    EXPECT_FALSE(std::ifstream(path).good());
}

// With a partition start the data file goes on with a partition for g + 1
// groups, the observations again and a partition for g groups.
class PartitionBootstrap : public BootstrapRun {
protected:
    PartitionBootstrap() {
        st.istart = 1.0;
        data_path = path + ".dat";
        std::ofstream out(data_path);
        // Twenty points go to group 1 and twenty to group 2. The line breaks after every seventh
        // value show that a partition is read value by value, whatever the lines.
        for (int j = 0; j < s.nind; ++j) out << (j < 20 ? 1 : 2) << (j % 7 == 6 ? "\n" : " ");
        out << "\n";
        // The comma and the trailing word check that a row yields just its two numbers and that
        // the rest of the line is skipped.
        for (int j = 0; j < s.nind; ++j) out << s.X(j, 0) << ", " << s.X(j, 1) << "  trailing\n";
        for (int j = 0; j < s.nind; ++j) out << "1\n";
        // A marker behind everything the bootstrap should read; a test reads it afterwards to see
        // where the reader stopped.
        out << "99\n";
        std::vector<int> first(static_cast<std::size_t>(s.nind), 1);
        // Puts the state where a run stands after its first partition, all points in one group;
        // the output of this step is then cleared so that the tests count only what bootstrap()
        // writes.
        readalloc(s, first, 1);
        cap.clear();
    }
    ~PartitionBootstrap() override { std::remove(data_path.c_str()); }
    std::string data_path;
};

TEST_F(PartitionBootstrap, ReadsTheFurtherPartitionsAndObservationsAndWritesTheSideFile) {
    st.nboot = 0;
    FreeReader data(std::fopen(data_path.c_str(), "r"), data_path, true);
    bootstrap(s, st, data, &lines);
    // Getting 99 proves that both partitions and the observations were consumed exactly: reading
    // one value too few would return a 1 from the last partition.
    EXPECT_EQ(data.read_int("the value after the bootstrap's reads"), 99);

    const std::vector<std::string> side = lines_of(cap.text(kSide));
    // Two lines for the fits with one and two groups, then one line for each of the 40
    // observations.
    ASSERT_EQ(side.size(), 2u + 40u);
    EXPECT_EQ(side[0].substr(0, 3), " 1 ");
    EXPECT_EQ(side[1].substr(0, 3), " 2 ");
    const std::vector<std::string> boot = lines_of(read_file(path));
    ASSERT_GE(boot.size(), 3u);
    // the side lines hold the criterion and -2 log L of the two fits
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(side[static_cast<std::size_t>(i)]);
        int g = 0;
        double value = 0.0, m2logl = 0.0;
        in >> g >> value >> m2logl;
        EXPECT_NEAR(value, std::stod(boot[1 + i].substr(29, 15)), 1e-6 * std::fabs(value));
        EXPECT_NEAR(m2logl, std::stod(boot[1 + i].substr(52)), 1e-6 * std::fabs(m2logl));
    }
    // Only the presence of two readable numbers is checked for an observation, not their values.
    for (std::size_t j = 2; j < side.size(); ++j) {
        std::istringstream in(side[j]);
        double a = 0.0, b = 0.0;
        EXPECT_TRUE(in >> a >> b) << side[j];
    }
    EXPECT_NE(read_file(path).find("UNSORTED"), std::string::npos);
}

TEST_F(PartitionBootstrap, WithReplicationsAskedForStopsAfterTheOriginalPairWithoutASummary) {
    st.nboot = 3;
    FreeReader data(std::fopen(data_path.c_str(), "r"), data_path, true);
    bootstrap(s, st, data, &lines);
    // The refusal is a console message and a normal return, not an exception. It comes after the
    // original pair has been fitted, so the file still has two criterion lines but neither
    // resamples nor a summary.
    EXPECT_NE(cap.text(kConsole).find(" When we use the option\n initial partition of data\n"
                                      " number of bootstrap replications\n MUST BE ZERO.\n"),
              std::string::npos);
    const std::string text = read_file(path);
    EXPECT_EQ(count_of(text, "#of components="), 2u);
    EXPECT_EQ(count_of(text, "RESAMPLE"), 0u);
    EXPECT_EQ(count_of(text, "UNSORTED"), 0u);
}

TEST_F(PartitionBootstrap, SetsStartingDegreesOfFreedomAfterEachPartitionForTComponents) {
    // Set after the fixture has handled the first partition, so the counts below cover only the
    // two partitions bootstrap() reads.
    s.irobust = 4;  // moment estimates from the memberships of each partition
    st.nboot = 0;
    FreeReader data(std::fopen(data_path.c_str(), "r"), data_path, true);
    bootstrap(s, st, data, &lines);
    // the partitions for g + 1 = 2 and for g = 1 groups: three estimates, two closing lines
    const std::string con = cap.text(kConsole);
    // One estimate for each group: two from the first partition and one from the second.
    EXPECT_EQ(count_of(con, " XUU="), 3u);
    EXPECT_EQ(count_of(con, " ===========\n"), 2u);
}

}  // namespace
}  // namespace torva
