#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "report/fit_lines.h"
#include "analyses/fit_driver.h"
#include "analyses/mixture_data.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

// Counts occurrences that do not overlap, so "aa" is found once in "aaa". The part must not be
// empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
    return n;
}

// The settings of a run: the start (1, 2 or 3) and the numbers of random
// and k-means starts; the dialogue's defaults otherwise.
Settings settings(double istart, int nrand, int nkmean) {
    Settings st;
    st.istart = istart;
    st.nrand = nrand;
    st.nkmean = nkmean;
    return st;
}

TEST(ModelBlock, HoldsMeanLoadingRowsAndSpecificVariancesPerComponentThenProportions) {
    State s;
    s.nind = 4;
    s.natt = 2;
    s.nattq = 1;
    allocate_model(s, 3);  // a third row that the block for g = 2 leaves out
    s.xmu = {1.5, 2.25, 3.5, 4.75, 9.0, 9.0};
    s.t = {0.25, 0.75, 9.0};
    const std::vector<double> xb = {0.5, -0.5, 1.25, 2.5};
    const std::vector<double> xd = {0.125, 0.25, 0.375, 0.625};
    s.events = &report_lines();  // the dialogue's lines, which the test reads
    testing::UnitCapture cap{kModel};
    tell_model_block(s, 2, xb, xd);
    EXPECT_EQ(cap.text(kModel),
              " 1.5 2.25\n"
              " 0.5\n"
              " -0.5\n"
              " 0.125 0.25\n"
              " 3.5 4.75\n"
              " 1.25\n"
              " 2.5\n"
              " 0.375 0.625\n"
              " 0.25 0.75\n");
}

TEST(ModelBlock, WritesOneRowOfQLoadingsPerVariable) {
    State s;
    s.natt = 3;
    s.nattq = 2;
    allocate_model(s, 1);
    s.xmu = {1.0, 2.0, 3.0};
    s.t = {1.0};
    const std::vector<double> xb = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
    const std::vector<double> xd = {0.5, 0.5, 0.5};
    s.events = &report_lines();
    testing::UnitCapture cap{kModel};
    tell_model_block(s, 1, xb, xd);
    EXPECT_EQ(cap.text(kModel), " 1.0 2.0 3.0\n 0.5 1.5\n 2.5 3.5\n 4.5 5.5\n 0.5 0.5 0.5\n 1.0\n");
}

TEST(FitDriver, SkipsTheFinalFitOfAGForWhichNoStartWasAccepted) {
    State s = testing::mixture_state(20, {{0.0, 0.0}, {10.0, 10.0}}, 1.0, 1, 4);
    s.events = &report_lines();  // the dialogue's lines, which the test reads
    std::vector<double> xsamp;
    s.twologl = -123.0;  // an earlier fit's value must not pass for this call's
    testing::UnitCapture cap;
    // No random and no k-means starts: nothing can be accepted.
    fit_range(s, settings(3.0, 0, 0), 2, 3, xsamp, 0);
    EXPECT_EQ(s.twologl, 0.0);
    const std::string line2 =
        " No starting solution was accepted for 2 groups; the final fit for 2 groups is skipped.\n";
    const std::string line3 =
        " No starting solution was accepted for 3 groups; the final fit for 3 groups is skipped.\n";
    for (int unit : {kConsole, kReport}) {
        const std::string text = cap.text(unit);
        EXPECT_EQ(count_of(text, line2), 1u) << unit;
        EXPECT_EQ(count_of(text, line3), 1u) << unit;
        EXPECT_LT(text.find(line2), text.find(line3));
    }
    EXPECT_EQ(cap.text(kReport).find("Progress at Each Iteration"), std::string::npos);
    EXPECT_EQ(cap.text(kReport).find("UU here"), std::string::npos);
    // the model-file block of what the arrays hold, for gmax = 3 components
    EXPECT_EQ(count_of(cap.text(kModel), "\n"), 3u * (1 + 2 + 1) + 1);
}



// 90 rows in three groups, with arrays for four components so that a range may run up to g = 4.
State three_groups() {
    return testing::mixture_state(30, {{0.0, 0.0}, {8.0, 0.0}, {0.0, 8.0}}, 1.5, 1, 4);
}

TEST(FitDriver, RangeWithAutomaticStartsSearchesAndFitsEveryGThenWritesOneBlockForGmax) {
    State s = three_groups();
    s.events = &report_lines();  // the dialogue's lines, which the test reads
    std::vector<double> xsamp;
    testing::UnitCapture cap;
    fit_range(s, settings(3.0, 2, 2), 2, 4, xsamp, 0);
    const std::string rep = cap.text(kReport);
    EXPECT_EQ(count_of(rep, "Possible starting solutions found"), 3u);
    EXPECT_EQ(count_of(rep, "   Progress at Each Iteration"), 3u);
    EXPECT_EQ(count_of(rep, "UU here"), 3u);
    EXPECT_EQ(count_of(rep, "No starting solution"), 0u);
    // 4 components of p = 2, q = 1: mean, two loading rows, D; then the proportions
    EXPECT_EQ(count_of(cap.text(kModel), "\n"), 4u * 4 + 1);
}

TEST(FitDriver, RangeWithAStoredStartFitsGmaxOnceAndEachCallAppendsABlock) {
    State s = three_groups();
    // the three centres as stored parameters
    s.t = {1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0};
    s.xmu = {0.0, 0.0, 8.0, 0.0, 0.0, 8.0, 0.0, 0.0};
    s.xvar = {0.5, 0.1, 0.5, 0.5, 0.1, 0.5, 0.5, 0.1, 0.5, 0.0, 0.0, 0.0};
    s.events = &report_lines();  // the dialogue's lines, which the test reads
    std::vector<double> xsamp;
    testing::UnitCapture cap;
    fit_range(s, settings(2.0, 2, 2), 2, 3, xsamp, 0);
    const std::string rep = cap.text(kReport);
    EXPECT_EQ(count_of(rep, "Possible starting solutions found"), 0u);
    EXPECT_EQ(count_of(rep, "UU here"), 1u);
    EXPECT_EQ(count_of(cap.text(kModel), "\n"), 3u * 4 + 1);

    fit_range(s, settings(2.0, 0, 0), 3, 3, xsamp, 0);
    EXPECT_EQ(count_of(cap.text(kModel), "\n"), 2 * (3u * 4 + 1));
}

TEST(FitDriver, ReplicateDrawsASampleOfNRowsAndSavesTheSeeds) {
    State s = three_groups();
    s.events = &report_lines();  // the dialogue's lines, which the test reads
    std::vector<double> xsamp(s.x.size(), -99.0);
    testing::UnitCapture cap;
    fit_range(s, settings(3.0, 2, 2), 3, 3, xsamp, 1);
    EXPECT_EQ(std::count(xsamp.begin(), xsamp.end(), -99.0), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.iseed0[k], s.rng.iseed[k]);
    const std::string rep = cap.text(kReport);
    EXPECT_EQ(count_of(rep, "Implied Grouping"), 0u);
    EXPECT_EQ(count_of(rep, "UU here"), 1u);
}

TEST(FitDriver, DirectRunLeavesTheSampleArrayAlone) {
    State s = three_groups();
    std::vector<double> xsamp(s.x.size(), -99.0);
    // Copied before the call, because fit_range works on s itself.
    const int seeds0[3] = {s.iseed0[0], s.iseed0[1], s.iseed0[2]};
    testing::UnitCapture cap;
    fit_range(s, settings(3.0, 1, 1), 3, 3, xsamp, 0);
    EXPECT_EQ(std::count(xsamp.begin(), xsamp.end(), -99.0), static_cast<long>(xsamp.size()));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.iseed0[k], seeds0[k]);
}

}  // namespace
}  // namespace torva
