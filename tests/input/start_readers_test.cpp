/*
 * Checks how starting values become a model state: readpara takes means, covariances and
 * proportions from text, readalloc computes them from observations and group labels, and
 * check_partition decides whether labels are usable. model() builds the state that the reader
 * tests fill. A UnitCapture is constructed before the calls under test, so the lines they write
 * can be compared with literal text. Moments are checked against small groups worked by hand and,
 * for larger data, against sums rebuilt here in the same block order.
 */
#include "input/start_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "parallel/block_sums.h"
#include "support/shared_loops.h"
#include "support/text_source.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using testing::TextSource;
using testing::UnitCapture;

// Zero-filled data with ldx equal to natt, so rows are contiguous. G is the number of components
// given storage; a test may pass a larger G than the g it hands to a reader, which leaves spare
// rows to inspect.
State model(int nind, int natt, int G) {
    State s;
    s.nind = nind;
    s.natt = natt;
    s.ldx = natt;
    s.x.assign(static_cast<std::size_t>(nind) * natt, 0.0);
    allocate_model(s, G);
    return s;
}

// The twenty values are 2 * (3 means + 6 covariance elements) + 2 proportions. The nine reads are
// one line per mean, one per covariance row and one for the proportions: 2 * (1 + 3) + 1.
TEST(Readpara, ThreeVariablesTwoGroupsTwentyValuesInNineReads) {
    UnitCapture cap;
    State s = model(4, 3, 3);
    // Every line carries a trailing value that must be skipped: each read starts on a new line.
    TextSource src(
        "1 2 3 -1\n"
        "4 -1\n5 6 -1\n7 8 9 -1\n"
        "10 11 12 -1\n"
        "13 -1\n14 15 -1\n16 17 18 -1\n"
        "0.25 0.5 -1\n"
        "42\n");
    readpara(s, 2, src.reader());
    EXPECT_EQ(std::vector<double>(s.xmu.begin(), s.xmu.begin() + 6),
              (std::vector<double>{1, 2, 3, 10, 11, 12}));
    // packed lower triangle by rows: (1,1) (2,1) (2,2) (3,1) (3,2) (3,3)
    EXPECT_EQ(std::vector<double>(s.xvar.begin(), s.xvar.begin() + 12),
              (std::vector<double>{4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(s.t[0], 0.25);  // taken as read, not normalised
    EXPECT_EQ(s.t[1], 0.5);
    EXPECT_EQ(s.t[2], 0.0);  // rows beyond g untouched
    EXPECT_EQ(src.reader().line_number(), 9);
    EXPECT_EQ(src.reader().read_int("next"), 42);
    const char* lines =
        "   - Read in mean for group  1\n"
        "   - Read in covariance matrix for group  1\n"
        "   - Read in mean for group  2\n"
        "   - Read in covariance matrix for group  2\n"
        "   - Read in mixing proportions\n"
        "  - Read in of parameters sucessful\n";
    EXPECT_EQ(cap.text(kConsole), lines);
    EXPECT_EQ(cap.text(kReport), lines);
}

TEST(Readpara, AParameterSetOnOneLineIsCutShort) {
    UnitCapture cap;
    State s = model(4, 3, 2);
    TextSource src("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 0.25 0.5\n");
    try {
        readpara(s, 2, src.reader());
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "data.txt, line 2: expected value 1 of 1 of row 1 of the covariance matrix of "
                     "group 1, but the input ended");
    }
    // The mean's line is written as soon as the mean is complete, so it is out before the failure;
    // the covariance line is not.
    EXPECT_EQ(cap.text(kConsole), "   - Read in mean for group  1\n");
}

TEST(Readalloc, GroupMomentsWithDivisorNk) {
    UnitCapture cap;
    State s = model(6, 2, 4);
    s.x = {1, 2,  3, 6,  10, 10,  5, 4,  0, 0,  2, 2};
    std::fill(s.xmu.begin(), s.xmu.end(), 7.0);  // every row is cleared first
    std::fill(s.xvar.begin(), s.xvar.end(), 7.0);
    const std::vector<int> labels = {1, 1, 3, 1, 2, 2};
    readalloc(s, labels, 3);

    EXPECT_EQ(s.t[0], 3.0 / 6.0);
    EXPECT_EQ(s.t[1], 2.0 / 6.0);
    EXPECT_EQ(s.t[2], 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(s.t[0] + s.t[1] + s.t[2], 1.0);
    // group 1: (1,2) (3,6) (5,4): mean (3,4); covariance with divisor 3
    EXPECT_EQ(s.xmu[0], 3.0);
    EXPECT_EQ(s.xmu[1], 4.0);
    // Deviations from the mean are (-2,-2), (0,2) and (2,0): squares sum to 8 in both variables
    // and cross products to 4, each then divided by 3.
    EXPECT_DOUBLE_EQ(s.xvar[ic(0, 0)], 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(s.xvar[ic(1, 0)], 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(s.xvar[ic(1, 1)], 8.0 / 3.0);
    // group 2: (0,0) (2,2): mean (1,1), every element 1
    EXPECT_EQ(std::vector<double>(s.xmu.begin() + 2, s.xmu.begin() + 4), (std::vector<double>{1, 1}));
    EXPECT_EQ(std::vector<double>(s.xvar.begin() + 3, s.xvar.begin() + 6),
              (std::vector<double>{1, 1, 1}));
    // group 3 has one member: its mean is the observation, its covariance zero
    EXPECT_EQ(std::vector<double>(s.xmu.begin() + 4, s.xmu.begin() + 6),
              (std::vector<double>{10, 10}));
    EXPECT_EQ(std::vector<double>(s.xvar.begin() + 6, s.xvar.begin() + 9),
              (std::vector<double>{0, 0, 0}));
    // the fourth row, beyond g, is cleared as well
    EXPECT_EQ(std::vector<double>(s.xmu.begin() + 6, s.xmu.end()), (std::vector<double>{0, 0}));
    EXPECT_EQ(std::vector<double>(s.xvar.begin() + 9, s.xvar.end()), (std::vector<double>{0, 0, 0}));

    // The conversion writes nothing; its line is the caller's (the part's line).
    EXPECT_EQ(cap.text(kConsole), "");
    parameter_part_line(ParameterPart::allocation, 0);
    const char* line = "  - Read in of allocation sucessful\n";
    EXPECT_EQ(cap.text(kConsole), line);
    EXPECT_EQ(cap.text(kReport), line);
}

// 997 is not a multiple of 7, so the group shares cannot all be equal, and their rounded quotients
// need not add up to exactly 1; the tolerance allows about four units in the last place of 1.
TEST(Readalloc, ProportionsSumToOne) {
    UnitCapture cap;
    const int n = 997, g = 7;
    State s = model(n, 1, g);
    std::vector<int> labels(n);
    for (int i = 0; i < n; ++i) {
        labels[static_cast<std::size_t>(i)] = (i * 5 + i / 3) % g + 1;
        s.x[static_cast<std::size_t>(i)] = i;
    }
    readalloc(s, labels, g);
    double total = 0;
    for (int k = 0; k < g; ++k) total += s.t[static_cast<std::size_t>(k)];
    EXPECT_NEAR(total, 1.0, 1e-15);
}

// Enough observations for every thread to hold blocks (the last one short),
// and a label of no component that is left out: on 1, 2, 3 and 7 threads
// the moments equal, bit for bit, sums formed block by block in
// observation order and added block after block.
TEST(Readalloc, EveryThreadCountMatchesTheSumsInBlocks) {
    testing::SharedLoops shared;
    UnitCapture cap;
    const int n = 8 * kSumBlock + 77, p = 3, g = 3;
    const std::size_t pp = packed_size(p);
    std::vector<int> labels(n);
    State ref = model(n, p, g);
    for (int i = 0; i < n; ++i) {
        labels[static_cast<std::size_t>(i)] = i == 500 ? g + 1 : (i * 7 + i / 5) % g + 1;
        for (int j = 0; j < p; ++j) ref.X(i, j) = 3.0 * labels[static_cast<std::size_t>(i)] + std::sin(0.9 * i + j);
    }
    std::vector<double> mu(g * p, 0.0), cov(g * pp, 0.0);
    std::vector<int> count(g, 0);
    for (int j0 = 0; j0 < n; j0 += kSumBlock) {
        // Each block sums from zero and is added to the totals afterwards. Floating-point addition
        // is not associative, so one running sum over all observations could differ in the last
        // bits and fail the exact comparison.
        std::vector<double> bmu(g * p, 0.0), bcov(g * pp, 0.0);
        for (int i = j0; i < std::min(n, j0 + kSumBlock); ++i) {
            const int k = labels[static_cast<std::size_t>(i)] - 1;
            if (k >= g) continue;
            ++count[k];
            for (int j = 0; j < p; ++j) {
                bmu[k * p + j] += ref.X(i, j);
                for (int l = 0; l <= j; ++l) bcov[k * pp + ic(j, l)] += ref.X(i, j) * ref.X(i, l);
            }
        }
        for (std::size_t e = 0; e < mu.size(); ++e) mu[e] += bmu[e];
        for (std::size_t e = 0; e < cov.size(); ++e) cov[e] += bcov[e];
    }
    for (int k = 0; k < g; ++k) {
        const double nk = count[k];
        // mu[j] is divided before the inner loop uses it, and l <= j means mu[l] is already a mean
        // too. The covariance is the raw cross-product sum less nk times the product of the means,
        // over nk: values 1, 3, 5 give (35 - 3 * 3 * 3) / 3 = 8/3.
        for (int j = 0; j < p; ++j) {
            mu[k * p + j] /= nk;
            for (int l = 0; l <= j; ++l)
                cov[k * pp + ic(j, l)] = (cov[k * pp + ic(j, l)] - mu[k * p + l] * mu[k * p + j] * nk) / nk;
        }
    }
    for (int threads : {1, 2, 3, 7}) {
        omp_set_num_threads(threads);
        State s = ref;
        readalloc(s, labels, g);
        const std::string where = "threads " + std::to_string(threads);
        EXPECT_TRUE(std::vector<double>(s.xmu.begin(), s.xmu.end()) == mu) << where;
        EXPECT_TRUE(std::vector<double>(s.xvar.begin(), s.xvar.end()) == cov) << where;
        // The divisor is n, not the number of observations counted, so with one left out the
        // proportions sum to (n - 1) / n.
        for (int k = 0; k < g; ++k) EXPECT_EQ(s.t[k], count[k] / static_cast<double>(n)) << where;
    }
}

// Observations are numbered from 1 in the message, and only the first offending label is reported:
// in the first case 4 is named and the later 0 is not. An accepted partition writes nothing.
TEST(CheckPartition, NamesTheFirstBadLabelOrTheEmptyGroup) {
    struct Case {
        std::vector<int> labels;
        int g;
        const char* line;  // nullptr: accepted
    };
    const Case cases[] = {
        {{1, 2, 3, 1, 2, 3, 4, 0}, 3, " Observation 7 has group label 4; labels must lie in 1 to 3\n"},
        {{1, 0, 2}, 2, " Observation 2 has group label 0; labels must lie in 1 to 2\n"},
        {{1, 3, 1, 3}, 3, " Group 2 of the initial partition has no members\n"},
        {{2, 2}, 2, " Group 1 of the initial partition has no members\n"},
        {{2, 1, 1, 2}, 2, nullptr},
    };
    for (const Case& c : cases) {
        UnitCapture cap;
        EXPECT_EQ(check_partition(c.labels, c.g), c.line == nullptr);
        const std::string want = c.line ? c.line : "";
        EXPECT_EQ(cap.text(kConsole), want);
        EXPECT_EQ(cap.text(kReport), want);
    }
}

}  // namespace
}  // namespace torva
