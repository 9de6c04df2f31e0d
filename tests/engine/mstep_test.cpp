/*
 * Checks the M-step on a small two-variable case worked out by hand and on a larger one compared
 * with a reference computation. The fixture fills the state and the outputs with marker values, so
 * a test can tell what the step wrote from what it left alone. Each test sets the family and
 * covariance options, runs the step in place on that state, then recomputes means and covariances
 * from the weights the step has just stored. The last test asks for exact equality instead of a
 * tolerance.
 */
#include "report/fit_lines.h"
#include "engine/mstep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/step_calls.h"
#include "support/reference_steps.h"
#include "support/state_fixture.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

// Six observations of p = 2 variables, G = 3 component rows, g = 2 in use,
// posterior probabilities with one observation (row 5) all zero.
struct MstepFixture : ::testing::Test {
    testing::UnitCapture cap;
    State s;
    const int g = 2;
    const int n = 6;
    // tau and xmahal hold one row of g values per observation; a receives the sums of tau and b
    // the sums of tau times u, one per component.
    std::vector<double> tau, xmahal, a, b;
    Faopts faopts{1, 0, 0};

    void SetUp() override {
        s = testing::state_of(testing::data_of(n, 2, {0.0, 1.0, 2.0, 0.5, -1.0, 3.0, 4.0, -2.0, 1.5, 1.5, 7.0, 7.0}), 3);
        // 7.0 in u, 5.0 in xvar and 9.0 in xmu are markers: finding one after the step shows that
        // the entry was not written.
        for (double& v : s.u) v = 7.0;
        for (double& v : s.xvar) v = 5.0;
        s.xmu = {9.0, 9.0, 9.0, 9.0, 9.0, 9.0};
        s.t = {0.1, 0.2, 0.3};
        // The columns sum to 2.9 and 2.1, together 5 and not n = 6, because the last observation
        // has no weight. This lets the tests tell a divisor n from a divisor sum of tau.
        tau = {0.9, 0.1, 0.2, 0.8, 0.5, 0.5, 1.0, 0.0, 0.3, 0.7, 0.0, 0.0};
        xmahal.assign(n * g, 0.0);
        a.assign(g, -1.0);
        b.assign(g, -1.0);
    }

    // The rows of u are s.G = 3 wide, while those of tau are g = 2 wide, so the two need different
    // strides.
    double U(int j, int i) const { return s.u[j * s.G + i]; }

    // Weighted mean and covariance of component i written out directly.
    void moments(int i, double mu[2], double cov[3], double& sa) const {
        double sb = 0.0;
        sa = 0.0;
        mu[0] = mu[1] = 0.0;
        for (int j = 0; j < n; ++j) {
            const double w = tau[j * g + i] * U(j, i);
            sa += tau[j * g + i];
            sb += w;
            mu[0] += w * s.X(j, 0);
            mu[1] += w * s.X(j, 1);
        }
        mu[0] /= sb;
        mu[1] /= sb;
        cov[0] = cov[1] = cov[2] = 0.0;
        for (int j = 0; j < n; ++j) {
            // The scatter is divided by sa, the sum of tau alone, while the mean above is divided
            // by sb, the sum of tau times u. The two agree only when the weights u are 1.
            const double w = tau[j * g + i] * U(j, i) / sa;
            const double d0 = s.X(j, 0) - mu[0], d1 = s.X(j, 1) - mu[1];
            cov[0] += w * d0 * d0;
            // Packed lower triangle: (0,0), (1,0), (1,1).
            cov[1] += w * d0 * d1;
            cov[2] += w * d1 * d1;
        }
    }
};

TEST_F(MstepFixture, NormalComponentsUnrestricted) {
    s.ncov = 2;
    int ier = -111;  // the E-step's warning is discarded
    testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b);
    EXPECT_EQ(ier, 0);
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(U(j, 0), 1.0);
        EXPECT_EQ(U(j, 1), 1.0);
        EXPECT_EQ(U(j, 2), 7.0);  // rows beyond g untouched
    }
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_DOUBLE_EQ(a[0], 2.9);
    EXPECT_DOUBLE_EQ(a[1], 2.1);
    // The divisor is n, so the two proportions add up to 5/6 rather than 1.
    EXPECT_DOUBLE_EQ(s.t[0], 2.9 / 6);
    EXPECT_DOUBLE_EQ(s.t[1], 2.1 / 6);
    EXPECT_EQ(s.t[2], 0.3);
    for (int i = 0; i < g; ++i) {
        double mu[2], cov[3], sa;
        moments(i, mu, cov, sa);
        EXPECT_NEAR(s.xmu[i * 2], mu[0], 1e-14);
        EXPECT_NEAR(s.xmu[i * 2 + 1], mu[1], 1e-14);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(s.xvar[i * 3 + r], cov[r], 1e-13) << i << r;
    }
    for (int r = 0; r < 3; ++r) EXPECT_EQ(s.xvar[6 + r], 0.0);  // every row cleared
}

TEST_F(MstepFixture, EqualCovarianceRowsArePooledWithDivisorN) {
    s.ncov = 1;
    int ier = 0;
    testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b);
    ASSERT_EQ(ier, 0);
    double pooled[3] = {0, 0, 0};
    for (int i = 0; i < g; ++i) {
        double mu[2], cov[3], sa;
        moments(i, mu, cov, sa);
        // Multiplying by sa undoes the division in moments, which leaves the plain scatter sums of
        // both components over 6.
        for (int r = 0; r < 3; ++r) pooled[r] += cov[r] * sa / n;  // n, not sum a = 5
    }
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(s.xvar[r], pooled[r], 1e-13);
        EXPECT_EQ(s.xvar[3 + r], s.xvar[r]);
    }
}

TEST_F(MstepFixture, ComponentWithoutWeightGives22) {
    for (int j = 0; j < n; ++j) {
        // All weight moves to the first component, giving sums 5 and 0.
        tau[j * g] += tau[j * g + 1];
        tau[j * g + 1] = 0.0;
    }
    int ier = 0;
    // Passed in by the test so that the failure record can be read after the step returns.
    MstepWork work;
    work.size(s.nind, g, s.natt, Execution{});
    testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b, &work);
    EXPECT_EQ(ier, 22);
    EXPECT_EQ(cap.text(kReport), "");  // the step writes nothing; its failure names the component
    write_failure(work.failure);
    EXPECT_EQ(cap.text(kReport),
              "   Problem: No points allocated to compon. 2\n"
              "            during EM iteration \n");
    EXPECT_DOUBLE_EQ(s.t[0], 5.0 / 6);  // the components before it are set
    EXPECT_EQ(s.t[1], 0.2);
    EXPECT_EQ(s.xmu[0], 9.0);  // means and covariances untouched
    EXPECT_EQ(s.xvar[0], 5.0);
}

TEST_F(MstepFixture, TWeightsWithFixedDegreesOfFreedom) {
    s.ncov = 2;
    s.irobust = 1;
    s.xuu = {4.0, 10.0, 3.0};
    for (int j = 0; j < n; ++j) {
        xmahal[j * g] = j == 0 ? 0.0 : 0.5 * j;
        xmahal[j * g + 1] = 2.0 * j;
    }
    int ier = 0;
    testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b);
    ASSERT_EQ(ier, 0);
    EXPECT_EQ(U(0, 0), 1.5);  // (4 + 2) / (0 + 4)
    double sb = 0.0;
    for (int j = 0; j < n; ++j) {
        // The weight is (nu + p) / (distance + nu). For observation 2 the first component has
        // distance 1, so 6 / 5 = 1.2.
        EXPECT_DOUBLE_EQ(U(j, 0), 6.0 / (xmahal[j * g] + 4.0));
        EXPECT_DOUBLE_EQ(U(j, 1), 12.0 / (xmahal[j * g + 1] + 10.0));
        sb += tau[j * g] * U(j, 0);
    }
    EXPECT_DOUBLE_EQ(b[0], sb);
    EXPECT_DOUBLE_EQ(a[0], 2.9);
    EXPECT_DOUBLE_EQ(s.t[0], 2.9 / 6);  // proportions from a, not b
    EXPECT_EQ(s.xuu[0], 4.0);           // fixed nu is not updated
    EXPECT_EQ(s.xuu[1], 10.0);
    for (int i = 0; i < g; ++i) {
        double mu[2], cov[3], sa;
        moments(i, mu, cov, sa);  // divisor a_i for the covariance, b_i for the mean
        EXPECT_NEAR(s.xmu[i * 2], mu[0], 1e-14);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(s.xvar[i * 3 + r], cov[r], 1e-13);
    }
}

// Means and covariances against a plain transcription of their arithmetic,
// for a size that is not a multiple of any internal block: equal bit for bit.
TEST(MstepOrder, MatchesThePlainComputationBitForBit) {
    for (int ncov : {2, 1}) {
        testing::UnitCapture cap;
        const int n = 7, p = 4, g = 3;
        State s = testing::state_of(
            testing::data_of(n, p, [](int j) { return std::sin(1.3 * j + 0.2) * (1 + j % 4); }), 4,
            {.ncov = ncov, .irobust = 1});
        s.xuu = {3.0, 5.5, 8.0, 1.0};
        std::vector<double> tau(n * g), xmahal(n * g), a(g), b(g);
        for (int j = 0; j < n; ++j) {
            double tot = 0.0;
            // The terms are not normalised yet; tot collects the row sum so that the next loop can
            // make each row add up to 1.
            for (int i = 0; i < g; ++i) tot += tau[j * g + i] = 1.0 + std::cos(j + 2.0 * i);
            for (int i = 0; i < g; ++i) {
                tau[j * g + i] /= tot;
                xmahal[j * g + i] = 0.5 + j * 0.3 + i;
            }
        }
        // The step overwrites s, so the reference needs a copy of the state from before it.
        const State s0 = s;
        int ier = 0;
        testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b);
        ASSERT_EQ(ier, 0);

        const int pp = static_cast<int>(s.pp());
        const testing::ReferenceMstep ref = testing::reference_mstep(s0, g, tau, xmahal);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < g; ++i) EXPECT_EQ(s.u[j * 4 + i], ref.u[j * 4 + i]);
        for (int i = 0; i < g; ++i) EXPECT_EQ(s.t[i], ref.t[i]);
        for (int r = 0; r < g * p; ++r) EXPECT_EQ(s.xmu[r], ref.mu[r]);
        const std::vector<double>& rvar = ref.var;
        // Covers all four allocated rows, 4 * 10 = 40 packed entries, including the row beyond g.
        for (int r = 0; r < 4 * pp; ++r) EXPECT_EQ(s.xvar[r], rvar[r]) << ncov << " " << r;
    }
}

}  // namespace
}  // namespace torva
