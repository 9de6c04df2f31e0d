#include "report/fit_lines.h"
#include "factor/factor_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "factor/factor_setup.h"
#include "support/dense_checks.h"
#include "support/state_fixture.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using testing::UnitCapture;
using Vec = std::vector<double>;

const Faopts kSeparate = {1, 0, 0};
const Faopts kCommon = {1, 1, 0};

// One fit's arrays around a model state with g components; entry(...) forms
// Sigma^-1 and log|Sigma| of the current B and D as the setup leaves them.
struct Fit {
    State s;
    int p, q, g;
    Vec xlogdet, xvinv, xd, xb, xbeta;
    FactorWork work;
    Fit(int p_, int q_, int g_, int ncov = 2)
        : s(testing::state_of(testing::data_of(1, p_, Vec{}), g_, {.ncov = ncov, .q = q_})),
          p(p_), q(q_), g(g_) {
        for (int i = 0; i < g; ++i) s.t[i] = 1.0 / g;
        xlogdet.assign(g, 0.0);
        xvinv.assign(g * s.pp(), 0.0);
        xd.assign(g * p, 1.0);
        xb.assign(g * p * q, 0.0);
        xbeta.assign(g * p * q, -33.0);
        work.size(p, q);
    }
    std::size_t pp() const { return s.pp(); }
    void set_cov(int i, const Vec& dense) {
        for (int j = 0; j < p; ++j)
            for (int k = 0; k <= j; ++k) s.xvar[i * pp() + ic(j, k)] = dense[j * p + k];
    }
    double S(int i, int j, int k) const { return s.xvar[i * pp() + ic(j, k)]; }
    double& B(int i, int j, int k) { return xb[(i * p + j) * q + k]; }
    double& D(int i, int j) { return xd[i * p + j]; }
    double& beta(int i, int j, int k) { return xbeta[(i * p + j) * q + k]; }
    double inv(int i, int j, int k) const { return xvinv[i * pp() + ic(j, k)]; }
    void entry() {
        int ier = -9;
        StepOutcome outcome;
        ier = static_cast<int>(
            fsaset2(factor_view(s), FactorFit{g, xvinv, xlogdet, xd, xb}, kSeparate, SetupSwitches{0.0, 0}, outcome));
        ASSERT_EQ(ier, 0);
    }
    // The step, then its lines as the EM driver writes them.
    void step(const Faopts& fa, int& ier) {
        ier = static_cast<int>(fsamsp(factor_view(s), FactorFit{g, xvinv, xlogdet, xd, xb, xbeta}, fa, work));
        write_notes(work.outcome.notes);
        if (ier > 0) write_failure(work.outcome.failure);
    }
    void step_eqcov(const Faopts& fa, int& ier) {
        ier = static_cast<int>(fsamspeqcov(factor_view(s), FactorFit{g, xvinv, xlogdet, xd, xb, xbeta}, fa, work));
        write_notes(work.outcome.notes);
        if (ier > 0) write_failure(work.outcome.failure);
    }
    Vec sigma(int i) { return torva::testing::dense_sigma(xb, xd, i, p, q); }
    double identity_error(int i) { return torva::testing::inverse_error(xvinv, i, p, sigma(i)); }
    // -2/n times the log-likelihood kernel of S under component i: log|Sigma| + tr(Sigma^-1 S)
    double objective(int i) const {
        double tr = 0.0;
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < p; ++k) tr += inv(i, j, k) * S(i, k, j);
        return xlogdet[i] + tr;
    }
};

using torva::testing::dense_logdet;

void fill_generic(Fit& f) {
    for (int i = 0; i < f.g; ++i)
        for (int j = 0; j < f.p; ++j) {
            f.D(i, j) = 0.4 + 0.25 * j + 0.1 * i;
            for (int k = 0; k < f.q; ++k) f.B(i, j, k) = std::cos(0.5 + i + 1.7 * j + 2.9 * k);
        }
}

// A covariance matrix with no factor structure: A A' / p + diag.
Vec generic_cov(int p, int seed) {
    Vec a(p * p), s(p * p, 0.0);
    for (int j = 0; j < p * p; ++j) a[j] = std::sin(1.3 * j + 0.7 * seed);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < p; ++k) {
            for (int m = 0; m < p; ++m) s[j * p + k] += a[j * p + m] * a[k * p + m] / p;
            if (j == k) s[j * p + k] += 0.3 + 0.1 * j;
        }
    return s;
}

// S = B B' + D exactly: the step returns the same B and D; xbeta = Sigma^-1 B.
TEST(Fsamsp, FixedPointIsKept) {
    struct Case { int p, q, g; };
    for (Case c : {Case{4, 2, 2}, Case{5, 1, 1}, Case{3, 3, 1}, Case{6, 3, 2}}) {
        SCOPED_TRACE(::testing::Message() << "p=" << c.p << " q=" << c.q);
        Fit f(c.p, c.q, c.g);
        fill_generic(f);
        for (int i = 0; i < c.g; ++i) f.set_cov(i, f.sigma(i));
        f.entry();
        const Vec b0 = f.xb, d0 = f.xd, inv0 = f.xvinv;
        int ier = -9;
        UnitCapture cap;
        f.step(kSeparate, ier);
        ASSERT_EQ(ier, 0);
        EXPECT_EQ(cap.text(kConsole), "");
        for (std::size_t k = 0; k < b0.size(); ++k) EXPECT_NEAR(f.xb[k], b0[k], 1e-10);
        for (std::size_t k = 0; k < d0.size(); ++k) EXPECT_NEAR(f.xd[k], d0[k], 1e-10);
        for (int i = 0; i < c.g; ++i)
            for (int j = 0; j < c.p; ++j)
                for (int l = 0; l < c.q; ++l) {
                    double v = 0.0;
                    for (int m = 0; m < c.p; ++m) v += inv0[i * f.pp() + ic(j, m)] * b0[(i * c.p + m) * c.q + l];
                    EXPECT_NEAR(f.beta(i, j, l), v, 1e-12);
                }
        for (int i = 0; i < c.g; ++i) {
            EXPECT_LT(f.identity_error(i), 1e-10);
            EXPECT_NEAR(f.xlogdet[i], dense_logdet(f.sigma(i), c.p), 1e-10);
        }
    }
}

// B = 0 at entry: gamma = 0, Theta = I, B_new = 0, D_new = diag(S), exactly;
// with common D (here g = 1) D_new = diag(S) pi_1.
TEST(Fsamsp, ZeroLoadingsGiveDiagonalOfS) {
    for (Faopts fa : {kSeparate, kCommon}) {
        SCOPED_TRACE(fa[1] == 1 ? "common D" : "separate D");
        Fit f(3, 2, 1);
        f.s.t[0] = 0.35;
        f.set_cov(0, generic_cov(3, 1));
        f.entry();
        int ier = -9;
        f.step(fa, ier);
        ASSERT_EQ(ier, 0);
        EXPECT_EQ(f.xb, Vec(6, 0.0));
        EXPECT_EQ(f.xbeta, Vec(6, 0.0));
        double ld = 0.0;
        for (int j = 0; j < 3; ++j) {
            const double d = fa[1] == 1 ? f.S(0, j, j) * 0.35 : f.S(0, j, j);
            EXPECT_EQ(f.D(0, j), d);
            ld += std::log(d);
            for (int k = 0; k <= j; ++k) EXPECT_EQ(f.inv(0, j, k), j == k ? 1.0 / d : 0.0);
        }
        EXPECT_EQ(f.xlogdet[0], ld);
    }
}

// For a covariance matrix without factor structure every step lowers
// log|Sigma| + tr(Sigma^-1 S) and leaves xvinv / xlogdet consistent with the
// new B and D.
TEST(Fsamsp, StepsDoNotIncreaseTheObjective) {
    Fit f(6, 2, 2);
    fill_generic(f);
    f.set_cov(0, generic_cov(6, 1));
    f.set_cov(1, generic_cov(6, 2));
    f.entry();
    double before[2] = {f.objective(0), f.objective(1)};
    for (int it = 0; it < 8; ++it) {
        int ier = -9;
        f.step(kSeparate, ier);
        ASSERT_EQ(ier, 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_LT(f.identity_error(i), 1e-10) << "iteration " << it;
            EXPECT_NEAR(f.xlogdet[i], dense_logdet(f.sigma(i), 6), 1e-10);
            const double now = f.objective(i);
            EXPECT_LE(now, before[i] + 1e-12) << "iteration " << it << " component " << i;
            before[i] = now;
        }
    }
}

// Equal covariance: all g slots of xlogdet, xvinv, xd, xb and xbeta end
// identical; without common D component 0 matches fsamsp with g = 1; with
// common D, D is multiplied by the sum of the proportions.
TEST(Fsamspeqcov, AllComponentsCarryTheSharedParameters) {
    const int p = 4, q = 2, g = 3;
    for (Faopts fa : {kSeparate, kCommon}) {
        SCOPED_TRACE(fa[1] == 1 ? "common D" : "separate D");
        Fit f(p, q, g, 1);
        f.s.t = {0.5, 0.3, 0.1};
        fill_generic(f);
        for (int i = 0; i < g; ++i) f.set_cov(i, generic_cov(p, 3));
        f.entry();  // slots 1, 2 hold other parameters, which are not read
        Fit one(p, q, 1);
        one.set_cov(0, generic_cov(p, 3));
        std::copy(f.xb.begin(), f.xb.begin() + p * q, one.xb.begin());
        std::copy(f.xd.begin(), f.xd.begin() + p, one.xd.begin());
        one.entry();
        int ier = -9;
        f.step_eqcov(fa, ier);
        ASSERT_EQ(ier, 0);
        for (int i = 1; i < g; ++i) {
            EXPECT_EQ(f.xlogdet[i], f.xlogdet[0]);
            EXPECT_TRUE(std::equal(f.xvinv.begin(), f.xvinv.begin() + f.pp(), f.xvinv.begin() + i * f.pp()));
            EXPECT_TRUE(std::equal(f.xd.begin(), f.xd.begin() + p, f.xd.begin() + i * p));
            EXPECT_TRUE(std::equal(f.xb.begin(), f.xb.begin() + p * q, f.xb.begin() + i * p * q));
            EXPECT_TRUE(std::equal(f.xbeta.begin(), f.xbeta.begin() + p * q, f.xbeta.begin() + i * p * q));
        }
        one.step(kSeparate, ier);
        ASSERT_EQ(ier, 0);
        EXPECT_TRUE(std::equal(one.xb.begin(), one.xb.end(), f.xb.begin()));
        EXPECT_TRUE(std::equal(one.xbeta.begin(), one.xbeta.end(), f.xbeta.begin()));
        for (int j = 0; j < p; ++j) {
            const double d = one.D(0, j);
            EXPECT_EQ(f.D(0, j), fa[1] == 1 ? ((0.0 + d * 0.5) + d * 0.3) + d * 0.1 : d);
        }
        if (fa[1] == 0) {
            EXPECT_EQ(f.xlogdet[0], one.xlogdet[0]);
        }
        EXPECT_LT(f.identity_error(0), 1e-10);
    }
}

// Theta not invertible for component 1 (S_1 = -10 I against B = (1, 1),
// D = I: Theta = 1/3 - 20/9 < 0): component 0 fully updated with the phase-1
// scratch S gamma B_new' in its xvinv row, component 1's loadings slot holds
// S gamma, its D is unchanged, no pooling, xlogdet and the xvinv row of
// component 1 keep their entry values, xbeta is written for both.
TEST(Fsamsp, ThetaFailureLeavesPartialState) {
    Fit f(2, 1, 2);
    f.set_cov(0, {2, 0.5, 0.5, 1});
    f.set_cov(1, {-10, 0, 0, -10});
    f.xb = {0.8, 0.3, 1.0, 1.0};
    f.xd = {0.5, 0.6, 1.0, 1.0};
    f.entry();
    Fit ref(2, 1, 1);  // component 0 alone
    ref.set_cov(0, {2, 0.5, 0.5, 1});
    ref.xb = {0.8, 0.3};
    ref.xd = {0.5, 0.6};
    ref.entry();
    const Vec inv0 = f.xvinv, ld0 = f.xlogdet;
    UnitCapture cap;
    int ier = 0;
    f.step(kCommon, ier);
    EXPECT_GT(ier, 0);
    EXPECT_EQ(cap.text(kConsole), " ERROR inverting matrix to calculate B\n");
    ref.step(kSeparate, ier);
    ASSERT_EQ(ier, 0);
    EXPECT_EQ(f.B(0, 0, 0), ref.B(0, 0, 0));
    EXPECT_EQ(f.B(0, 1, 0), ref.B(0, 1, 0));
    EXPECT_EQ(f.D(0, 0), ref.D(0, 0));  // not pooled
    EXPECT_EQ(f.D(0, 1), ref.D(0, 1));
    for (int j = 0; j < 2; ++j)  // diagonal of the scratch is S_jj - D_new,j
        EXPECT_NEAR(f.inv(0, j, j), f.S(0, j, j) - f.D(0, j), 1e-14);
    EXPECT_NEAR(f.inv(0, 1, 0), (0.5 * f.beta(0, 0, 0) + 1.0 * f.beta(0, 1, 0)) * f.B(0, 0, 0), 1e-14);
    // component 1: Sigma = [[2, 1], [1, 2]], gamma = Sigma^-1 (1, 1)' = (1/3, 1/3), S gamma = -10/3
    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(f.beta(1, j, 0), 1.0 / 3.0, 1e-15);
        EXPECT_NEAR(f.B(1, j, 0), -10.0 / 3.0, 1e-14);
        EXPECT_EQ(f.D(1, j), 1.0);
    }
    EXPECT_EQ(f.xlogdet, ld0);
    EXPECT_TRUE(std::equal(inv0.begin() + 3, inv0.end(), f.xvinv.begin() + 3));
}

// M not invertible in phase 3: S = [[1, 3], [3, 2]] from B = (1, 0), D = I
// gives gamma = (1/2, 0), B_new = (2/3, 2), D_new = (2/3, -1) and
// M = 1 + 2/3 - 4 < 0. B, D are new, xbeta keeps the phase-1 values, the
// log-determinant keeps its entry value; the shared twin copies nothing.
TEST(Fsamsp, SigmaFailureKeepsPhaseOneResults) {
    for (bool eqcov : {false, true}) {
        SCOPED_TRACE(eqcov ? "fsamspeqcov" : "fsamsp");
        Fit f(2, 1, eqcov ? 2 : 1, eqcov ? 1 : 2);
        for (int i = 0; i < f.g; ++i) f.set_cov(i, {1, 3, 3, 2});
        f.xb.assign(f.xb.size(), 0.0);
        f.B(0, 0, 0) = 1.0;
        f.entry();
        const Vec ld0 = f.xlogdet;
        const Vec tail_b(f.xb.begin() + 2, f.xb.end()), tail_d(f.xd.begin() + 2, f.xd.end());
        UnitCapture cap;
        int ier = 0;
        if (eqcov)
            f.step_eqcov(kCommon, ier);
        else
            f.step(kSeparate, ier);
        EXPECT_GT(ier, 0);
        EXPECT_EQ(cap.text(kConsole), " ERROR inverting Sigma New matrix in Mstep\n");
        EXPECT_EQ(f.beta(0, 0, 0), 0.5);
        EXPECT_EQ(f.beta(0, 1, 0), 0.0);
        // (the proportions sum to 1, so pooling in the shared twin keeps D)
        EXPECT_NEAR(f.B(0, 0, 0), 2.0 / 3.0, 1e-15);
        EXPECT_NEAR(f.B(0, 1, 0), 2.0, 1e-15);
        EXPECT_NEAR(f.D(0, 0), 2.0 / 3.0, 1e-15);
        EXPECT_NEAR(f.D(0, 1), -1.0, 1e-15);
        EXPECT_EQ(f.xlogdet, ld0);
        if (eqcov) {
            EXPECT_EQ(Vec(f.xb.begin() + 2, f.xb.end()), tail_b);
            EXPECT_EQ(Vec(f.xd.begin() + 2, f.xd.end()), tail_d);
            EXPECT_EQ(f.beta(1, 0, 0), -33.0);
        }
    }
}

}  // namespace
}  // namespace torva
