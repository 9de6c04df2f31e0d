#include "report/fit_lines.h"
#include "factor/factor_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "numeric/random.h"
#include "support/dense_checks.h"
#include "support/state_fixture.h"
#include "support/text_lines.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using torva::testing::lines_of;

using testing::UnitCapture;
using Vec = std::vector<double>;

// One fit's arrays around a model state with g components.
struct Fit {
    State s;
    int p, q, g;
    Vec xlogdet, xvinv, xd, xb;
    Fit(int p_, int q_, int g_, int ncov = 2)
        : s(testing::state_of(testing::data_of(1, p_, Vec{}), g_, {.ncov = ncov, .q = q_})),
          p(p_), q(q_), g(g_) {
        for (int i = 0; i < g; ++i) s.t[i] = 1.0 / g;
        s.rng.randok = 1.0;
        s.rng.iseed[0] = 1234;
        s.rng.iseed[1] = 5678;
        s.rng.iseed[2] = 9012;
        xlogdet.assign(g, -77.0);
        xvinv.assign(g * s.pp(), -55.0);
        xd.assign(g * p, 0.0);
        xb.assign(g * p * q, 0.0);
    }
    // Dense p x p (row-major) covariance matrix of component i into xvar.
    void set_cov(int i, const Vec& dense) {
        for (int j = 0; j < p; ++j)
            for (int k = 0; k <= j; ++k) s.xvar[i * s.pp() + ic(j, k)] = dense[j * p + k];
    }
    double& B(int i, int j, int k) { return xb[(i * p + j) * q + k]; }
    double& D(int i, int j) { return xd[i * p + j]; }
    // The setup, then its lines as the EM driver writes them.
    void run(const Faopts& fa, double fsflag, int& ier, int iresamp = 0) {
        ier = static_cast<int>(
            fsaset2(factor_view(s), FactorFit{g, xvinv, xlogdet, xd, xb}, fa, SetupSwitches{fsflag, iresamp}, outcome));
        write_notes(outcome.notes);
        write_failure(outcome.failure);
    }
    void run_eqcov(const Faopts& fa, double fsflag, int& ier, int iresamp = 0) {
        ier = static_cast<int>(fsaset2eqcov(factor_view(s), FactorFit{g, xvinv, xlogdet, xd, xb}, fa,
                                            SetupSwitches{fsflag, iresamp}, outcome));
        write_notes(outcome.notes);
        write_failure(outcome.failure);
    }
    StepOutcome outcome;
    // B B' + D of component i, dense.
    Vec sigma(int i) { return torva::testing::dense_sigma(xb, xd, i, p, q); }
    // max |xvinv_i * sigma - I|
    double identity_error(int i, const Vec& sig) { return torva::testing::inverse_error(xvinv, i, p, sig); }
};

using torva::testing::dense_logdet;

Vec parse_reals(const std::string& line) {
    Vec v;
    std::istringstream is(line);
    for (double x; is >> x;) v.push_back(x);
    return v;
}

const Faopts kEigen = {1, 0, 0};
const Faopts kRandom = {1, 0, 1};

// Loadings and specific variances with no special structure.
void fill_generic(Fit& f) {
    for (int i = 0; i < f.g; ++i)
        for (int j = 0; j < f.p; ++j) {
            f.D(i, j) = 0.5 + 0.3 * j + 0.2 * i;
            for (int k = 0; k < f.q; ++k) f.B(i, j, k) = std::sin(1.0 + i + 2.0 * j + 3.0 * k);
        }
}

// Without initialisation the incoming B and D are kept, nothing is written,
// and xvinv / xlogdet describe B B' + D (Woodbury inverse checked against the
// dense matrix), for q below, equal to and above p.
TEST(Fsaset2, KeepsIncomingParametersAndFormsTheirInverse) {
    struct Case { int p, q, g; double fsflag; };
    for (Case c : {Case{4, 2, 2, 0.0}, Case{3, 1, 1, 0.5}, Case{1, 1, 2, 2.0}, Case{2, 3, 2, 0.0},
                   Case{5, 5, 1, 0.0}}) {
        SCOPED_TRACE(::testing::Message() << "p=" << c.p << " q=" << c.q << " fsflag=" << c.fsflag);
        Fit f(c.p, c.q, c.g);
        fill_generic(f);
        const Vec b0 = f.xb, d0 = f.xd;
        UnitCapture cap;
        int ier = -9;
        f.run(kRandom, c.fsflag, ier);
        EXPECT_EQ(ier, 0);
        EXPECT_EQ(f.xb, b0);
        EXPECT_EQ(f.xd, d0);
        EXPECT_EQ(cap.text(kConsole), "");
        EXPECT_EQ(cap.text(kReport), "");
        for (int i = 0; i < c.g; ++i) {
            const Vec sig = f.sigma(i);
            EXPECT_LT(f.identity_error(i, sig), 1e-10) << "component " << i;
            EXPECT_NEAR(f.xlogdet[i], dense_logdet(sig, c.p), 1e-10) << "component " << i;
        }
    }
}

// B = 0: Sigma^-1 = D^-1 and log|Sigma| = sum log D, exactly.
TEST(Fsaset2, ZeroLoadingsGiveDiagonalInverse) {
    Fit f(3, 2, 2);
    fill_generic(f);
    std::fill(f.xb.begin(), f.xb.end(), 0.0);
    int ier = -9;
    f.run(kEigen, 0.0, ier);
    ASSERT_EQ(ier, 0);
    for (int i = 0; i < 2; ++i) {
        double ld = 0.0;
        for (int j = 0; j < 3; ++j) {
            ld += std::log(f.D(i, j));
            for (int k = 0; k <= j; ++k)
                EXPECT_EQ(f.xvinv[i * 6 + ic(j, k)], j == k ? 1.0 / f.D(i, j) : 0.0);
        }
        EXPECT_EQ(f.xlogdet[i], ld);
    }
}

// Eigen method, q < p, hand-checked: S = D^1/2 R D^1/2 with D = diag(4, 9, 1)
// and R having the eigenvalues 1.5, 1, 0.5 (leading vector (1, 1, 0)/sqrt 2):
// sigma^2 = (1 + 0.5) / 2 = 0.75 and B = D^1/2 u_1 sqrt(1.5 - 0.75).
// Component 2 has S doubled, so its D doubles and B grows by sqrt 2.
TEST(Fsaset2, EigenMethodLoadingsAndReport) {
    Fit f(3, 1, 2);
    const Vec s1 = {4, 3, 0, 3, 9, 0, 0, 0, 1};
    Vec s2 = s1;
    for (double& v : s2) v *= 2.0;
    f.set_cov(0, s1);
    f.set_cov(1, s2);
    f.xb.assign(f.xb.size(), 99.0);
    UnitCapture cap;
    int ier = -9;
    f.run(kEigen, 1.0, ier);
    ASSERT_EQ(ier, 0);
    const double r = std::sqrt(0.375);
    const double expect[3] = {2 * r, 3 * r, 0.0};
    for (int i = 0; i < 2; ++i) {
        const double scale = i == 0 ? 1.0 : std::sqrt(2.0);
        const double sign = f.B(i, 0, 0) < 0 ? -1.0 : 1.0;
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(f.B(i, j, 0), sign * scale * expect[j], 1e-12) << i << "," << j;
            EXPECT_EQ(f.D(i, j), (i == 0 ? s1 : s2)[j * 4]);
        }
        const Vec sig = f.sigma(i);
        EXPECT_LT(f.identity_error(i, sig), 1e-10);
        EXPECT_NEAR(f.xlogdet[i], dense_logdet(sig, 3), 1e-12);
    }
    EXPECT_EQ(cap.text(kConsole), " Using Eigenvalues\n");
    const auto rep = lines_of(cap.text(kReport));
    ASSERT_EQ(rep.size(), 5u);
    EXPECT_EQ(rep[0], " Using Eigenvalues");
    EXPECT_EQ(rep[1], " Eigenvalues of sample covariance grp  1");
    EXPECT_EQ(rep[3], " Eigenvalues of sample covariance grp  2");
    for (int l : {2, 4}) {
        const Vec ev = parse_reals(rep[l]);
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_NEAR(ev[0], 1.5, 1e-12);
        EXPECT_NEAR(ev[1], 1.0, 1e-12);
        EXPECT_NEAR(ev[2], 0.5, 1e-12);
    }
}

// q >= p: sigma^2 = 0, v_k = sqrt(lambda_k), so B B' reproduces S and the
// loadings columns beyond p are exactly 0.
TEST(Fsaset2, EigenMethodWithMoreFactorsThanVariables) {
    UnitCapture cap;
    Fit f(2, 3, 1);
    const Vec s1 = {2, 1, 1, 2};
    f.set_cov(0, s1);
    int ier = -9;
    f.run(kEigen, 1.0, ier);
    ASSERT_EQ(ier, 0);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(f.B(0, j, 2), 0.0);
        for (int k = 0; k < 2; ++k) {
            double bb = 0.0;
            for (int l = 0; l < 3; ++l) bb += f.B(0, j, l) * f.B(0, k, l);
            EXPECT_NEAR(bb, s1[j * 2 + k], 1e-12);
        }
    }
    // eigenvalues 1.5 and 0.5 of the correlation matrix: |B_.0| = sqrt(2 * 1.5 / 2) each
    EXPECT_NEAR(std::fabs(f.B(0, 0, 0)), std::sqrt(1.5), 1e-12);
    EXPECT_NEAR(std::fabs(f.B(0, 1, 1)), std::sqrt(0.5), 1e-12);
    const Vec sig = f.sigma(0);
    EXPECT_LT(f.identity_error(0, sig), 1e-10);
}

// Common specific variances: D_j = sum_i S_i,jj pi_i in component order; with
// g = 1 that is D times pi_1.
TEST(Fsaset2, EigenMethodPoolsSpecificVariances) {
    UnitCapture cap;
    struct Case { int g; Vec t; };
    for (const Case& c : {Case{1, {0.3}}, Case{2, {0.25, 0.75}}}) {
        Fit f(2, 1, c.g);
        f.s.t = c.t;
        f.set_cov(0, {2, 0.5, 0.5, 3});
        if (c.g > 1) f.set_cov(1, {5, -1, -1, 7});
        int ier = -9;
        f.run({1, 1, 0}, 1.0, ier);
        ASSERT_EQ(ier, 0);
        for (int j = 0; j < 2; ++j) {
            double w = 0.0;
            for (int i = 0; i < c.g; ++i) w += f.s.xvar[i * 3 + ic(j, j)] * c.t[i];
            for (int i = 0; i < c.g; ++i) EXPECT_EQ(f.D(i, j), w) << "g=" << c.g << " j=" << j;
        }
        EXPECT_EQ(f.D(0, 0), c.g == 1 ? 2 * 0.3 : 2 * 0.25 + 5 * 0.75);
    }
}

// Random method: D from the diagonal of S^-1; per entry one uniform (only
// scratch for norm) and one normal deviate; B = z s_i / q with the running
// product P carried across components, so equal S give different scales.
TEST(Fsaset2, RandomMethodDrawsAndScales) {
    const int p = 3, q = 2, g = 2;
    Fit f(p, q, g);
    const Vec s1 = {2, 0.5, 0.2, 0.5, 1.5, 0.3, 0.2, 0.3, 1};
    f.set_cov(0, s1);
    f.set_cov(1, s1);
    Rng rng = f.s.rng;
    UnitCapture cap;
    int ier = -9;
    f.run(kRandom, 1.0, ier);
    ASSERT_EQ(ier, 0);
    // S^-1 diagonal by cofactors
    const double det = 2 * (1.5 * 1 - 0.09) - 0.5 * (0.5 - 0.06) + 0.2 * (0.15 - 0.3);
    const double dinv[3] = {(1.5 - 0.09) / det, (2 - 0.04) / det, (3 - 0.25) / det};
    double prod = 1.0;
    double scale[g];
    for (int i = 0; i < g; ++i) {
        for (int j = 0; j < p; ++j) {
            EXPECT_NEAR(f.D(i, j), dinv[j], 1e-13);
            prod = (f.D(i, j) * prod) / p;
        }
        scale[i] = std::pow(std::sqrt(prod), 1.0 / p);
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < q; ++k) {
                double sc = randnum(rng), z = 0.0;
                norm(rng, z, sc);
                EXPECT_EQ(f.B(i, j, k), (z * scale[i]) / q) << i << "," << j << "," << k;
            }
    }
    EXPECT_NE(scale[0], scale[1]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.s.rng.iseed[k], rng.iseed[k]);
    EXPECT_EQ(cap.text(kConsole), " Using Random\n");
    EXPECT_EQ(cap.text(kReport), " Using Random\n");
    for (int i = 0; i < g; ++i) EXPECT_LT(f.identity_error(i, f.sigma(i)), 1e-10);

    // Common D pools after the draws: same B, D_j = sum_i D_ij pi_i.
    Fit c(p, q, g);
    c.s.t = {0.2, 0.3};
    c.set_cov(0, s1);
    c.set_cov(1, s1);
    c.run({1, 1, 1}, 1.0, ier);
    ASSERT_EQ(ier, 0);
    EXPECT_EQ(c.xb, f.xb);
    for (int i = 0; i < g; ++i)
        for (int j = 0; j < p; ++j) EXPECT_EQ(c.D(i, j), (0.0 + f.D(0, j) * 0.2) + f.D(1, j) * 0.3);
}

// iresamp != 0 suppresses the method line of either method, never the
// eigenvalue report.
TEST(Fsaset2, ResamplingSuppressesOnlyTheMethodLine) {
    struct Case { Faopts fa; int iresamp; const char* method; };
    for (const Case& c : {Case{kEigen, 0, " Using Eigenvalues\n"}, Case{kEigen, 2, ""},
                          Case{kRandom, 0, " Using Random\n"}, Case{kRandom, -1, ""}}) {
        SCOPED_TRACE(::testing::Message() << "method " << c.fa[2] << " iresamp " << c.iresamp);
        Fit f(2, 1, 1);
        f.set_cov(0, {2, 1, 1, 2});
        UnitCapture cap;
        int ier = -9;
        f.run(c.fa, 1.0, ier, c.iresamp);
        ASSERT_EQ(ier, 0);
        EXPECT_EQ(cap.text(kConsole), c.method);
        const std::string rep = cap.text(kReport);
        EXPECT_EQ(rep.rfind(c.method, 0), 0u);
        const bool eigen_report = rep.find(" Eigenvalues of sample covariance grp  1\n") != std::string::npos;
        EXPECT_EQ(eigen_report, c.fa[2] != 1);
    }
}

// Equal covariance: the shared parameters are built on component 0 and every
// row of xlogdet, xvinv, xd and xb ends identical; common D is D times the
// sum of the proportions; no eigenvalue report; the random method draws for
// one component only. Without common D and with g = 1 it matches fsaset2.
TEST(Fsaset2eqcov, AllComponentsCarryTheSharedParameters) {
    const int p = 3, q = 2, g = 3;
    const Vec s1 = {2, 0.5, 0.2, 0.5, 1.5, 0.3, 0.2, 0.3, 1};
    for (Faopts fa : {Faopts{1, 1, 0}, Faopts{1, 1, 1}, Faopts{1, 0, 0}}) {
        for (double fsflag : {1.0, 0.0}) {
            SCOPED_TRACE(::testing::Message() << "method " << fa[2] << " common " << fa[1]
                                              << " fsflag " << fsflag);
            Fit f(p, q, g, 1);
            f.s.t = {0.2, 0.3, 0.4};
            f.set_cov(0, s1);
            f.set_cov(1, s1);  // as the M-step leaves it under equal covariance
            f.set_cov(2, s1);
            fill_generic(f);
            for (double& v : f.xb) v += 1e-3 * v;  // rows 1, 2 differ from row 0
            const Vec d_in = f.xd, b_in = f.xb;
            Rng rng = f.s.rng;
            UnitCapture cap;
            int ier = -9;
            f.run_eqcov(fa, fsflag, ier);
            ASSERT_EQ(ier, 0);
            const std::size_t pp = f.s.pp();
            for (int i = 1; i < g; ++i) {
                EXPECT_EQ(f.xlogdet[i], f.xlogdet[0]);
                EXPECT_TRUE(std::equal(f.xvinv.begin(), f.xvinv.begin() + pp, f.xvinv.begin() + i * pp));
                EXPECT_TRUE(std::equal(f.xd.begin(), f.xd.begin() + p, f.xd.begin() + i * p));
                EXPECT_TRUE(std::equal(f.xb.begin(), f.xb.begin() + p * q, f.xb.begin() + i * p * q));
            }
            EXPECT_EQ(cap.text(kReport).find("Eigenvalues of"), std::string::npos);
            EXPECT_LT(f.identity_error(0, f.sigma(0)), 1e-10);
            EXPECT_NEAR(f.xlogdet[0], dense_logdet(f.sigma(0), p), 1e-12);
            if (fsflag != 1.0) {
                for (int j = 0; j < p; ++j) EXPECT_EQ(f.D(2, j), d_in[j]);
                continue;
            }
            if (fa[1] == 1 && fa[2] == 0) {
                for (int j = 0; j < p; ++j)
                    EXPECT_EQ(f.D(0, j), ((0.0 + s1[j * 4] * 0.2) + s1[j * 4] * 0.3) + s1[j * 4] * 0.4);
            }
            if (fa[2] == 1) {  // p x q pairs of draws
                for (int k = 0; k < p * q; ++k) {
                    double sc = randnum(rng), z = 0.0;
                    norm(rng, z, sc);
                }
                for (int k = 0; k < 3; ++k) EXPECT_EQ(f.s.rng.iseed[k], rng.iseed[k]);
            }
            if (fa[1] == 0) {
                Fit one(p, q, 1);
                one.set_cov(0, s1);
                std::copy(b_in.begin(), b_in.begin() + p * q, one.xb.begin());
                std::copy(d_in.begin(), d_in.begin() + p, one.xd.begin());
                one.run(fa, fsflag, ier);
                ASSERT_EQ(ier, 0);
                EXPECT_TRUE(std::equal(one.xb.begin(), one.xb.end(), f.xb.begin()));
                EXPECT_TRUE(std::equal(one.xd.begin(), one.xd.end(), f.xd.begin()));
                EXPECT_EQ(one.xlogdet[0], f.xlogdet[0]);
            }
        }
    }
}

// A singular S under the random method: gdet's code is returned at once, B
// is all zero and D unchanged.
TEST(Fsaset2, RandomMethodStopsWhenSIsSingular) {
    Fit f(2, 1, 2);
    f.set_cov(0, {1, 0.2, 0.2, 1});
    f.set_cov(1, {1, 1, 1, 1});
    fill_generic(f);
    const Vec d0 = f.xd;
    UnitCapture cap;
    int ier = 0;
    f.run(kRandom, 1.0, ier);
    EXPECT_EQ(ier, 5);
    EXPECT_EQ(f.xd, d0);
    EXPECT_EQ(f.xb, Vec(f.xb.size(), 0.0));
}

// A variable without variance in component 1 (S_1 has a zero row: one
// observation, or a constant column): that component still gets its two
// eigenvalue lines, its eigen-based loadings stay 0, and the implied
// covariance refuses its zero specific variance with the inversion message
// and code 5, leaving xlogdet of component 1 as it was. Component 0 is
// complete; nothing in xb or xd is not a number.
TEST(Fsaset2, VariableWithoutVarianceStopsTheSetup) {
    Fit f(3, 1, 2);
    f.set_cov(0, {2, 0.5, 0.2, 0.5, 1, 0.1, 0.2, 0.1, 1.5});
    f.set_cov(1, {1, 0, 0.3, 0, 0, 0, 0.3, 0, 2});
    UnitCapture cap;
    int ier = 0;
    f.run(kEigen, 1.0, ier);
    EXPECT_EQ(ier, 5);
    EXPECT_EQ(cap.text(kConsole), " Using Eigenvalues\n ERROR inverting Sigma New matrix in Mstep\n");
    // Both components have their eigenvalue lines; those of the matrix that
    // cannot be scaled are not numbers.
    const auto report = lines_of(cap.text(kReport));
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report[1], " Eigenvalues of sample covariance grp  1");
    EXPECT_EQ(report[3], " Eigenvalues of sample covariance grp  2");
    EXPECT_EQ(report[4], " NaN NaN NaN");
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.B(1, j, 0), 0.0);
    EXPECT_EQ(f.D(1, 1), 0.0);
    for (double v : f.xb) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(f.xlogdet[1], -77.0);
    // component 1's xvinv row holds its scaled matrix, as the setup left it
    const double* r1 = f.xvinv.data() + f.s.pp();
    EXPECT_EQ(r1[ic(0, 0)], 1.0);
    EXPECT_DOUBLE_EQ(r1[ic(2, 0)], 0.3 / std::sqrt(2.0));
    EXPECT_TRUE(std::isnan(r1[ic(1, 1)]));
    EXPECT_LT(f.identity_error(0, f.sigma(0)), 1e-10);
}

// M = I + B' D^-1 B with a negative diagonal (D_0 = -0.25 against B = (1, 1)):
// the first gdetq fails. Earlier components are complete, the failing one and
// later ones keep their xvinv rows and log-determinants; the shared twin
// copies nothing.
TEST(Fsaset2, InverseFailureLeavesLaterComponentsAlone) {
    for (bool eqcov : {false, true}) {
        SCOPED_TRACE(eqcov ? "fsaset2eqcov" : "fsaset2");
        Fit f(2, 1, 3, eqcov ? 1 : 2);
        fill_generic(f);
        const int bad = eqcov ? 0 : 1;
        f.B(bad, 0, 0) = 1.0;
        f.B(bad, 1, 0) = 1.0;
        f.D(bad, 0) = -0.25;
        f.D(bad, 1) = 1.0;
        const Vec b0 = f.xb, d0 = f.xd;
        UnitCapture cap;
        int ier = 0;
        if (eqcov)
            f.run_eqcov(kEigen, 0.0, ier);
        else
            f.run(kEigen, 0.0, ier);
        EXPECT_GT(ier, 0);
        EXPECT_EQ(cap.text(kConsole), " ERROR inverting Sigma New matrix in Mstep\n");
        EXPECT_EQ(f.xb, b0);
        EXPECT_EQ(f.xd, d0);
        for (int i = bad; i < 3; ++i) {
            EXPECT_EQ(f.xlogdet[i], -77.0);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(f.xvinv[i * 3 + k], -55.0);
        }
        if (!eqcov) {
            EXPECT_LT(f.identity_error(0, f.sigma(0)), 1e-10);
            EXPECT_NEAR(f.xlogdet[0], dense_logdet(f.sigma(0), 2), 1e-12);
        }
    }
}

// D = 1e-12 against B = 1 (p = q = 1): M = 1 + 1e12 inverts, but Sigma^-1 =
// 1e12 - W M^-1 W comes out by cancellation slightly above 1, so N = 1 - B
// Sigma^-1 B is negative and its determinant fails: row 1 of xvinv is
// written, xlogdet[1] is not.
TEST(Fsaset2, DeterminantFailureLeavesLogDeterminant) {
    Fit f(1, 1, 2);
    f.xb = {0.5, 1.0};
    f.xd = {2.0, 1e-12};
    UnitCapture cap;
    int ier = 0;
    f.run(kEigen, 0.0, ier);
    EXPECT_GT(ier, 0);
    EXPECT_EQ(cap.text(kConsole), " ERROR Calculating det of Sigma New\n");
    EXPECT_NEAR(f.xvinv[0], 1.0 / 2.25, 1e-15);
    EXPECT_NEAR(f.xlogdet[0], std::log(2.25), 1e-15);
    EXPECT_NEAR(f.xvinv[1], 1.0, 1e-3);
    EXPECT_GT(f.xvinv[1], 1.0);
    EXPECT_EQ(f.xlogdet[1], -77.0);
}

}  // namespace
}  // namespace torva
