/*
 * Checks the free-parameter count, the criterion built on it and the table and text line that come
 * from a fit. The criterion is the parameter count times ln(n), less twice the log-likelihood, so
 * smaller values are better. The fixture holds one small model state; its helper runs calcbic,
 * reads the stored value back from the table and passes both numbers to the line writer, whose
 * output is captured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analyses/information_criterion.h"
#include "report/bootstrap_lines.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

struct ParamCase {
    int g, p, q;
    long long d;
};

// The count is g + gp + p + g(pq - q(q-1)/2) - 1. The specific variances add p once rather than
// once per component, and q(q-1)/2 comes off each component's loadings, 1 for q = 2 and 3 for q =
// 3.
TEST(FreeParameters, CountsProportionsMeansLoadingsAndSpecificVariances) {
    const ParamCase cases[] = {
        {3, 4, 2, 39},  // 3 + 12 + 4 + 3 (8 - 1) - 1
        {2, 3, 1, 16},  // q = 1: the loadings term is g p = 6
        {1, 1, 1, 3},
        {5, 6, 1, 70},  // 5 + 30 + 6 + 30 - 1
        {2, 5, 3, 40},  // 2 + 10 + 5 + 2 (15 - 3) - 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(free_parameters(c.g, c.p, c.q), c.d) << c.g << " " << c.p << " " << c.q;
}

TEST(Bic, TakesTheLogarithmOfNInSinglePrecision) {
    // ln(200) rounded to single precision is 5.2983174324035645 (in double 5.298317366548036).
    EXPECT_EQ(bic(39, 200, -1000.0), 39 * 5.2983174324035645 + 1000.0);
    // The two logarithms differ by about 6.6e-8, which 39 parameters raise to about 2.6e-6, so
    // exact comparison tells them apart.
    EXPECT_NE(bic(39, 200, -1000.0), 39 * std::log(200.0) + 1000.0);
    EXPECT_EQ(bic(6, 100, 20.0), 6 * 4.605170249938965 - 20.0);
}

class CalcbicTest : public ::testing::Test {
protected:
    CalcbicTest() {
        s.nind = 100;
        s.natt = 2;
        s.nattq = 1;  // g = 1: d = 1 + 2 + 2 + 2 - 1 = 6
    }
    // calcbic's values as the bootstrap tells them, in the bootstrap file's line.
    double criterion(int g, int r, std::vector<std::vector<double>>& tab) {
        // This call must come before the read below, since it sizes tab, which may arrive empty.
        const double value = calcbic(s, g, r, tab);
        const double m2logl = tab[static_cast<std::size_t>(r)][static_cast<std::size_t>(g)];
        lines.criterion(FitCriterion{r, g, value, m2logl, false});
        return value;
    }
    State s;
    BootstrapLines lines{""};
    testing::UnitCapture cap{kBoot};
};

TEST_F(CalcbicTest, WritesTheLineInBothNotationsOfTheGeneralField) {
    struct Case {
        double twologl;
        std::string line;
    };
    const Case cases[] = {
        // 6 ln(100) + 500 = 527.631021...: fixed notation and four blanks
        {-500.0, " #of components=  1      BIC= 527.631021     -2LOGL= 500.000000    \n"},
        // magnitudes of 10^9 and more go to exponent notation
        {-2.5e9, " #of components=  1      BIC=0.250000003E+10 -2LOGL=0.250000000E+10\n"},
        // and so do magnitudes below 0.1
        {-0.03125, " #of components=  1      BIC= 27.6622715     -2LOGL=0.312500000E-01\n"},
    };
    for (const auto& c : cases) {
        // Without clearing, the text of earlier cases would still precede the line compared here.
        cap.clear();
        s.twologl = c.twologl;
        std::vector<std::vector<double>> tab;
        const double value = criterion(1, 0, tab);
        EXPECT_EQ(value, 6 * 4.605170249938965 - c.twologl);
        EXPECT_EQ(cap.text(kBoot), c.line);
    }
}

TEST_F(CalcbicTest, StoresMinusTwoLogLByComponentsAndReplicateBeyondTenByAThousand) {
    std::vector<std::vector<double>> tab;
    s.twologl = -10.0;
    criterion(2, 0, tab);
    s.twologl = -7.5;
    // Rows are replicates and columns are g, both used as direct indices, so replicate 1200 with g
    // = 12 needs 1201 rows and 13 columns; cells not yet stored read 0.
    criterion(12, 1200, tab);  // g + 1 above 10, more than 1000 replicates
    ASSERT_EQ(tab.size(), 1201u);
    EXPECT_EQ(tab[0][2], 10.0);
    ASSERT_EQ(tab[1200].size(), 13u);
    EXPECT_EQ(tab[1200][12], 7.5);
    EXPECT_EQ(tab[1200][2], 0.0);
    EXPECT_NE(cap.text(kBoot).find("#of components= 12"), std::string::npos);
}

}  // namespace
}  // namespace torva
