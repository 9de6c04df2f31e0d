/*
 * Checks how the degrees of freedom in xuu get their starting values, either estimated by moments
 * from weighted data or copied from xuuorg. Each test builds a small one-variable State, runs
 * updatexuu or tmom under a console capture, and compares both xuu and the printed text. The
 * capture is created before the call, so that the text is there to read back.
 */
#include "report/fit_lines.h"
#include "start/tweights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/state_fixture.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

// p = 1 data set with one column of memberships/weights per component.
State one_variable(const std::vector<double>& x, int G, int irobust) {
    // Naming irobust alone leaves Form at ncov = 2 and q = 1.
    return testing::state_of(testing::data_of(static_cast<int>(x.size()), 1, x), G, {.irobust = irobust});
}

// With a the squared variance and b the weighted mean fourth power of the deviations, nu = (6a -
// 4b) / (3a - b), here (20/3) / (13/3).
TEST(Tmom, KurtosisEstimateOfFourPoints) {
    // observations 0, 0, 2, 2, mean 1, variance 4/3: a = 16/9, b = 1, nu = 20/13
    State s = one_variable({0.0, 0.0, 2.0, 2.0}, 1, 4);
    testing::UnitCapture cap;
    write_notes(updatexuu(s, s, 1, std::vector<double>{1.0}, std::vector<double>{4.0 / 3.0},
                          std::vector<double>{1.0, 1.0, 1.0, 1.0}));
    EXPECT_NEAR(s.xuu[0], 20.0 / 13.0, 1e-14);
    EXPECT_EQ(cap.text(kConsole), " XUU= " + format_real(s.xuu[0]) + "\n ===========\n");
}

TEST(Tmom, UnusableEstimatesAreShownThenReplaced) {
    struct Case {
        const char* what;
        std::vector<double> x, mu, var, w;  // w is n x 2, the second column is the tested one
        const char* shown;
    };
    const Case cases[] = {
        // empty membership column: b = 0/0
        {"empty column", {0.0, 0.0, 2.0, 2.0}, {1.0, 1.0}, {4.0 / 3.0, 4.0 / 3.0},
         {1, 0, 1, 0, 1, 0, 1, 0}, "NaN"},
        // weights 3/4 and 1/4 at deviations 2 and 0, variance 2: a = 4, b = 12 = 3a
        {"3a = b", {2.0, 0.0}, {0.0, 0.0}, {1.0, 2.0}, {1, 0.75, 1, 0.25}, "-Infinity"},
        // variance 0.7 with the four points: 1.5a < b < 3a, nu = -1.06 / 0.47
        {"negative", {0.0, 0.0, 2.0, 2.0}, {1.0, 1.0}, {4.0 / 3.0, 0.7}, {1, 1, 1, 1, 1, 1, 1, 1},
         "-2.2553191489361724"},
    };
    for (const Case& c : cases) {
        State s = one_variable(c.x, 2, 4);
        testing::UnitCapture cap;
        write_notes(tmom(s, s, 2, c.mu, c.var, c.w));
        const std::string out = cap.text(kConsole);
        // The leading newline requires group 1's output to come first; the raw estimate must
        // precede its replacement.
        EXPECT_NE(out.find(std::string("\n XUU= ") + c.shown +
                           "\n  NU moment estimate for group 2 is not usable; starting from NU = "
                           "30.0\n ===========\n"),
                  std::string::npos)
            << c.what << ":\n"
            << out;
        EXPECT_EQ(s.xuu[1], 30.0) << c.what;
        // Group 1 stays usable in each case: in the second, a = 1 and b = 8 give 26/5.
        EXPECT_GT(s.xuu[0], 0.0) << c.what;
    }
}

TEST(Updatexuu, UserOptionsCopyEveryStartingValue) {
    for (int irobust : {1, 2, 3}) {
        State s = one_variable({0.0, 1.0}, 3, irobust);
        s.xuuorg = {4.0, 7.0, 9.0};
        s.xuu = {0.0, 0.0, 0.0};
        testing::UnitCapture cap;
        // The call passes 1 as its group count, yet all three entries must be copied.
        EXPECT_TRUE(updatexuu(s, s, 1, std::vector<double>{0.0}, std::vector<double>{1.0},
                              std::vector<double>{1.0, 1.0})
                        .empty());
        EXPECT_EQ(s.xuu, s.xuuorg) << irobust;
        EXPECT_EQ(cap.text(kConsole), "") << irobust;
    }
}

}  // namespace
}  // namespace torva
