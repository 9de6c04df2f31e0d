#include "engine/estep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "support/step_calls.h"
#include "support/reference_steps.h"
#include "support/state_fixture.h"
#include "support/unit_capture.h"
#include "textio/freeform_writer.h"

namespace torva {
namespace {

const double kPi = static_cast<double>(3.14159265f);
const double kFloor = static_cast<double>(5e-41f);

// A small normal mixture with p = 2: five observations, G component rows,
// every component with the packed inverse covariance [[2, .5], [.5, 1]].
struct EstepFixture : ::testing::Test {
    testing::UnitCapture cap;  // keeps the console lines out of the test log
    State s;
    int g = 2;
    std::vector<double> xvinv, xlogdet, tau, xmahal;

    void build(int gg, int G = 3) {
        g = gg;
        s = testing::state_of(testing::data_of(5, 2, {0.0, 0.0, 1.0, 2.0, -1.5, 0.5, 3.0, 3.0, 0.25, -2.0}), G);
        for (int i = 0; i < G; ++i) {
            s.xmu[i * 2 + 0] = 0.5 * i;
            s.xmu[i * 2 + 1] = -0.25 * i;
            s.t[i] = 1.0 / g;
            s.xuu[i] = 5.0;
        }
        xvinv.assign(g * 3, 0.0);
        for (int i = 0; i < g; ++i) {
            xvinv[i * 3 + 0] = 2.0;
            xvinv[i * 3 + 1] = 0.5;
            xvinv[i * 3 + 2] = 1.0;
        }
        xlogdet.assign(g, std::log(1.0 / 1.75));
        tau.assign(5 * g, -9.0);
        xmahal.assign(5 * g, -9.0);
    }

    // d' S d written out in full.
    double delta(int j, int i) const {
        const double d1 = s.X(j, 0) - s.xmu[i * 2];
        const double d2 = s.X(j, 1) - s.xmu[i * 2 + 1];
        const double* S = xvinv.data() + (s.ncov == 1 ? 0 : i * 3);
        return S[0] * d1 * d1 + 2.0 * S[1] * d1 * d2 + S[2] * d2 * d2;
    }
    double normal_logdens(int j, int i) const {
        return -0.5 * delta(j, i) - 0.5 * xlogdet[i] - std::log(2.0 * kPi);
    }
    double t_logdens(int j, int i) const {
        const double nu = s.xuu[i], p = 2.0;
        return std::lgamma((nu + p) / 2) - std::lgamma(nu / 2) - 0.5 * xlogdet[i] -
               (p / 2) * std::log(nu * kPi) - (nu + p) / 2 * std::log1p(delta(j, i) / nu);
    }
};

TEST(Gammln, SinglePrecisionSeries) {
    EXPECT_NEAR(gammln(3.0), 0.69314727479, 1e-11);
    // Accurate to about 1e-7 only: small but not zero at 1 and 2.
    EXPECT_NEAR(gammln(1.0), 4.2e-8, 0.1e-8);
    EXPECT_NEAR(gammln(2.0), 7.3e-8, 0.1e-8);
    for (double x : {0.5, 2.5, 10.0, 150.0}) EXPECT_NEAR(gammln(x), std::lgamma(x), 2e-7) << x;
}

TEST_F(EstepFixture, OneComponentSumsLogDensitiesAndLogProportion) {
    build(1);
    s.t[0] = 0.7;  // with g = 1 the proportion need not be 1
    double ll = 0.0;
    int ier = 0;
    testing::estep_as_fit(s, s, 1, xvinv, xlogdet, tau, xmahal, ll, ier);
    double expect = 5 * std::log(0.7);
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(tau[j], 1.0);
        expect += normal_logdens(j, 0);
    }
    EXPECT_NEAR(ll, expect, 1e-12 * std::abs(expect));
    EXPECT_EQ(ier, 0);
}

TEST_F(EstepFixture, TwoComponentPosteriorsAndNoLine) {
    build(2);
    s.t[0] = 0.3;
    s.t[1] = 0.7;
    xlogdet[1] = 0.4;
    double ll = 0.0;
    int ier = -7;  // not reset by a clean E-step
    EXPECT_TRUE(testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier));
    double expect = 0.0;
    for (int j = 0; j < 5; ++j) {
        const double f1 = 0.3 * std::exp(normal_logdens(j, 0));
        const double f2 = 0.7 * std::exp(normal_logdens(j, 1));
        EXPECT_NEAR(tau[j * 2], f1 / (f1 + f2), 1e-14);
        EXPECT_NEAR(tau[j * 2 + 1], f2 / (f1 + f2), 1e-14);
        expect += std::log(f1 + f2);
    }
    EXPECT_NEAR(ll, expect, 1e-12 * std::abs(expect));
    EXPECT_EQ(ier, -7);
    EXPECT_EQ(cap.text(kConsole), "");  // the fit writes the log-likelihood line, not the step
}

TEST_F(EstepFixture, EqualCovarianceReadsInverseRowZeroOnly) {
    build(2);
    s.ncov = 1;
    xvinv[3] = 99.0;  // row 1 must not be read
    xvinv[5] = -4.0;
    double ll = 0.0;
    int ier = 0;
    testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
    double expect = 0.0;
    for (int j = 0; j < 5; ++j)
        expect +=
            std::log(0.5 * std::exp(normal_logdens(j, 0)) + 0.5 * std::exp(normal_logdens(j, 1)));
    EXPECT_NEAR(ll, expect, 1e-12 * std::abs(expect));
}

// Proportions at, below and above the floor: only those strictly above enter
// the maximum and the sum; only those strictly below get tau 0. The second
// component's determinant is so small that t2 f2 is of the order of t1 f1,
// so that leaving it in or out of the sum shows.
TEST_F(EstepFixture, ProportionFloor) {
    struct Case {
        double t2;
        bool in_sum;
        bool tau_zero;
    };
    const Case cases[] = {
        {0.0, false, true},
        {std::nextafter(kFloor, 0.0), false, true},
        {kFloor, false, false},
        {std::nextafter(kFloor, 1.0), true, false},
    };
    for (const Case& c : cases) {
        build(2);
        s.t[0] = 1.0;
        s.t[1] = c.t2;
        xlogdet[1] = xlogdet[0] - 186.0;
        double ll = 0.0;
        int ier = 0;
        testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
        double expect = 0.0;
        for (int j = 0; j < 5; ++j) {
            const double v1 = normal_logdens(j, 0);
            const double v2 = std::log(c.t2) + normal_logdens(j, 1);
            double tau1 = 1.0, tau2 = 0.0;
            if (c.in_sum) {
                const double m = std::max(v1, v2);
                const double sum = std::exp(v1 - m) + std::exp(v2 - m);
                tau1 = std::exp(v1 - m) / sum;
                tau2 = std::exp(v2 - m) / sum;
                expect += std::log(sum) + m;
            } else {
                if (!c.tau_zero) tau2 = std::exp(v2 - v1);
                expect += v1;
            }
            EXPECT_NEAR(tau[j * 2], tau1, 1e-12) << c.t2;
            if (c.tau_zero) {
                EXPECT_EQ(tau[j * 2 + 1], 0.0) << c.t2;
            } else {
                EXPECT_GT(tau2, 1e-3) << c.t2;  // the case is a real test
                EXPECT_NEAR(tau[j * 2 + 1], tau2, 1e-9 * tau2) << c.t2;
            }
        }
        EXPECT_NEAR(ll, expect, 1e-12 * std::abs(expect)) << c.t2;
        EXPECT_EQ(ier, 0);
    }
}

TEST_F(EstepFixture, NoComponentAboveFloorGivesZeroRowsAndMinus111) {
    build(2);
    s.t[0] = 0.0;
    s.t[1] = 0.0;
    double ll = 5.0;
    int ier = 0;
    testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
    for (double v : tau) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(ll, 0.0);
    EXPECT_EQ(ier, -111);
}

// An observation whose distance overflows (a value of 1e155) has log density
// -infinity under every component: that is zero density, a zero row and
// -111, never (-inf) - (-inf); the others keep their terms.
TEST_F(EstepFixture, DensityZeroEverywhereByOverflowIsZeroDensity) {
    for (int irobust : {0, 2}) {
        build(2);
        s.irobust = irobust;
        double expect_ll = 0.0;
        int ier0 = 0;
        testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, expect_ll, ier0);
        const std::vector<double> tau0 = tau;
        double first_terms = 0.0;
        {
            // the log-likelihood without observation 3
            State one = s;
            one.nind = 1;
            one.x = {s.X(3, 0), s.X(3, 1)};
            std::vector<double> t1(2), m1(2);
            int e1 = 0;
            testing::estep_as_fit(one, one, 2, xvinv, xlogdet, t1, m1, first_terms, e1);
        }
        s.X(3, 0) = 1e155;
        double ll = 0.0;
        int ier = 0;
        testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
        EXPECT_EQ(ier, -111) << irobust;
        EXPECT_EQ(tau[3 * 2], 0.0);
        EXPECT_EQ(tau[3 * 2 + 1], 0.0);
        for (int j : {0, 1, 2, 4}) EXPECT_EQ(tau[j * 2], tau0[j * 2]) << irobust;
        EXPECT_TRUE(std::isfinite(ll));
        EXPECT_NEAR(ll, expect_ll - first_terms, 1e-12 * std::fabs(expect_ll)) << irobust;
    }
}

TEST_F(EstepFixture, UnderflowingDeterminantStopsBeforeAnyWork) {
    for (int irobust : {0, 2}) {
        build(2);
        s.irobust = irobust;
        s.xuu[1] = 1000.0;  // would be capped if the t version ran
        xlogdet[1] = -800.0;
        double ll = 12.5;
        int ier = 0;
        cap.clear();
        EXPECT_FALSE(testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier));
        EXPECT_EQ(ier, 2);
        EXPECT_EQ(ll, 12.5);
        for (double v : tau) EXPECT_EQ(v, -9.0);
        for (double v : xmahal) EXPECT_EQ(v, -9.0);
        EXPECT_EQ(s.xuu[1], 1000.0);
        EXPECT_EQ(cap.text(kConsole), "");
    }
}

TEST_F(EstepFixture, TDensitiesDistancesAndCap) {
    build(2);
    s.irobust = 2;
    s.xuu[0] = 4.0;
    s.xuu[1] = 1000.0;
    s.t[0] = 0.4;
    s.t[1] = 0.6;
    double ll = 0.0;
    int ier = 0;
    testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
    EXPECT_EQ(ier, -53);
    EXPECT_EQ(s.xuu[1], 300.0);
    EXPECT_EQ(s.xuu[0], 4.0);
    EXPECT_EQ(cap.text(kConsole), "");  // the fit writes the log-likelihood line, not the step
    // observation 1 = (1, 2) from mean 0: 2 + 2 * 0.5 * 2 + 4 = 8
    EXPECT_EQ(xmahal[2], 8.0);
    double expect = 0.0;
    for (int j = 0; j < 5; ++j) {
        EXPECT_NEAR(xmahal[j * 2 + 1], delta(j, 1), 1e-13);
        const double f1 = 0.4 * std::exp(t_logdens(j, 0));
        const double f2 = 0.6 * std::exp(t_logdens(j, 1));  // with nu = 300
        EXPECT_NEAR(tau[j * 2], f1 / (f1 + f2), 1e-6);
        expect += std::log(f1 + f2);
    }
    EXPECT_NEAR(ll, expect, 1e-6);  // gammln is good to about 1e-7
}

TEST_F(EstepFixture, MinusOneElevenAfterCapStaysLast) {
    build(2);
    s.irobust = 1;
    s.xuu[0] = 400.0;
    s.t[0] = 0.0;
    s.t[1] = 0.0;
    double ll = 0.0;
    int ier = 0;
    testing::estep_as_fit(s, s, 2, xvinv, xlogdet, tau, xmahal, ll, ier);
    EXPECT_EQ(s.xuu[0], 300.0);
    EXPECT_EQ(ier, -111);
}

// The status each E-step returns, called as the engine calls it: a clean
// step, a determinant that underflows (nothing done), a capped degree of
// freedom, and zero density everywhere after a cap (the later code wins).
TEST_F(EstepFixture, ReturnsItsStatus) {
    struct Row {
        const char* name;
        std::function<void(EstepFixture&)> set;
        Status want;
    };
    const std::vector<Row> rows = {
        {"clean", [](EstepFixture&) {}, Status::ok},
        {"zero determinant", [](EstepFixture& f) { f.xlogdet[1] = -800.0; }, Status::not_positive_definite},
        {"nu capped", [](EstepFixture& f) { f.s.irobust = 2; f.s.xuu[1] = 1000.0; }, Status::nu_capped},
        {"zero density after a cap",
         [](EstepFixture& f) {
             f.s.irobust = 1;
             f.s.xuu[0] = 400.0;
             f.s.t[0] = f.s.t[1] = 0.0;
         },
         Status::zero_density},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        build(2);
        r.set(*this);
        Posteriors out{tau, xmahal, 12.5};
        EXPECT_EQ(estep(s, s, Inverses{2, xvinv, xlogdet}, out), r.want);
        if (r.want == Status::not_positive_definite) EXPECT_EQ(out.loglik, 12.5);
        else EXPECT_TRUE(std::isfinite(out.loglik) || r.want == Status::zero_density);
    }
}

// The E-step against a plain transcription of its arithmetic, for a size
// that is not a multiple of any internal block: equal bit for bit.
TEST(EstepOrder, MatchesThePlainComputationBitForBit) {
    const double floor = static_cast<double>(5e-41f);
    for (int irobust : {0, 3}) {
        testing::UnitCapture cap;
        const int n = 7, p = 5, g = 3;
        // A stored column beyond p.
        State s = testing::state_of(
            testing::data_of(n, p, [](int j) { return std::sin(1.7 * j + 0.3) * (1 + j % 3); }, p + 1), 4,
            {.irobust = irobust});
        const int pp = static_cast<int>(s.pp());
        std::vector<double> xvinv(g * pp), xlogdet(g);
        for (int i = 0; i < g; ++i) {
            s.t[i] = 0.2 + 0.1 * i;
            s.xuu[i] = 3.0 + 2.5 * i;
            xlogdet[i] = 0.3 - 0.7 * i;
            for (int k = 0; k < p; ++k) {
                s.xmu[i * p + k] = std::cos(0.9 * k + i);
                for (int l = 0; l < k; ++l)
                    xvinv[i * pp + ic(k, l)] = 0.1 * std::sin(k + 2.0 * l + i);
                xvinv[i * pp + ic(k, k)] = 1.3 + 0.2 * k + 0.1 * i;
            }
        }
        std::vector<double> tau(n * g), xmahal(n * g);
        double ll = 0.0;
        int ier = 0;
        testing::estep_as_fit(s, s, g, xvinv, xlogdet, tau, xmahal, ll, ier);

        std::vector<double> rtau(n * g), rmahal(n * g);
        double rll = 0.0;
        testing::reference_estep(s, g, xvinv, xlogdet, rtau, rmahal, rll);
        EXPECT_TRUE(tau == rtau) << irobust;
        if (irobust != 0) {
            EXPECT_TRUE(xmahal == rmahal);
        }
        EXPECT_GT(s.t[0], floor);
        EXPECT_EQ(ll, rll) << irobust;
    }
}

}  // namespace
}  // namespace torva
