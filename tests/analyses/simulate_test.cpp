/*
 * Checks the sampling routines by replaying the random stream or by choosing models whose output
 * can be solved by hand. makesample first allots observations to components with uniforms, then
 * adds normal errors and factor scores times loadings to each mean. Its messages are returned as
 * notes, and the tests pass them to write_notes so that the captured units can be compared. rannt,
 * which does the allotting, and mvnorm, which draws multivariate normal rows, are also tested
 * alone. Exact comparisons depend on the order of draws and of additions, so a change to either
 * shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/fit_lines.h"
#include "analyses/simulate.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

// NaN equals nothing, itself included, so an output cell that is never written fails both the
// exact and the tolerance checks.
const double kUnset = std::numeric_limits<double>::quiet_NaN();

// A g-component model over n observations of p variables and q factors,
// with the generator seeded and ready.
State model(int n, int p, int q, int g) {
    // The dimensions go in before allocate_model, which is handed only the state and g.
    State s;
    s.nind = n;
    s.natt = p;
    s.nattq = q;
    allocate_model(s, g);
    s.rng.randok = 1.0;
    s.rng.iseed[0] = 12345;
    s.rng.iseed[1] = 678;
    s.rng.iseed[2] = 9012;
    return s;
}

// Counts matches that do not overlap; line must not be empty, because the search moves on by its
// length.
std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++n;
    return n;
}

TEST(Makesample, ConsumesUniformsThenErrorsThenFactorsAndWritesAnEmptyLinePerDraw) {
    // g = 1, p = 2, q = 1, D = diag(4, 9): the factor of D is diag(2, 3) exactly.
    State s = model(5, 2, 1, 1);
    s.t = {1.0};
    s.xmu = {1.0, 2.0};
    const std::vector<double> xd = {4.0, 9.0}, xb = {0.5, -1.0};
    // Copied before the sample is drawn, so that the copy can replay the same stream from the same
    // seeds.
    Rng rng = s.rng;
    testing::UnitCapture cap{kConsole, kReport};
    std::vector<double> y(10, kUnset);
    write_notes(makesample(s, s.rng, {s.nind, s.natt, 1, xd, xb}, {y}));

    // One uniform per observation is used up even with a single component, so five are skipped
    // before the first normal.
    for (int j = 0; j < 5; ++j) randnum(rng);
    double e[5][2], z[5], scratch = 0.0;
    for (auto& row : e)
        for (double& v : row) norm(rng, v, scratch);
    // All ten errors are drawn before the first factor score, hence a separate loop after the one
    // for e.
    for (double& v : z) norm(rng, v, scratch);
    for (int j = 0; j < 5; ++j) {
        // The brackets follow the order of the additions, since another grouping could round
        // differently and break the exact match. Row j is 1 + 2e + 0.5z in the first variable and
        // 2 + 3e - z in the second.
        EXPECT_EQ(y[2 * j], (1.0 + (0.0 + 2.0 * e[j][0])) + z[j] * 0.5) << j;
        EXPECT_EQ(y[2 * j + 1], (2.0 + (0.0 + 3.0 * e[j][1])) + z[j] * -1.0) << j;
    }
    // Equal seeds after the replay show that the sample consumed no further draws.
    EXPECT_EQ(s.rng.iseed[0], rng.iseed[0]);
    EXPECT_EQ(cap.text(kConsole), "\n\n");  // 2g empty lines
    EXPECT_EQ(cap.text(kReport), "");
}

TEST(Makesample, FillsComponentBlocksInOrderEachWithItsOwnMeanAndLoadings) {
    // Nearly no specific variance: row j of component c is mu_c + z b_c.
    State s = model(400, 3, 1, 2);
    s.t = {0.3, 0.7};
    s.xmu = {0.0, 0.0, 0.0, 10.0, 10.0, 10.0};
    // A variance of 1e-20 is a standard deviation of 1e-10, far inside the 1e-6 tolerance used
    // below.
    const std::vector<double> xd(6, 1e-20);
    const std::vector<double> xb = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    std::vector<double> y(1200, kUnset);
    testing::UnitCapture cap{kConsole, kReport};
    write_notes(makesample(s, s.rng, {s.nind, s.natt, 2, xd, xb}, {y}));

    // The third variable has zero loadings in both components, so it sits at 0 or 10 and marks
    // where the second block begins.
    int first = 0;
    while (first < 400 && std::fabs(y[3 * first + 2]) < 1e-6) ++first;
    // With proportion 0.3 about 120 of the 400 rows are expected, with a standard deviation near
    // 9, so the bounds lie more than four deviations away.
    EXPECT_GT(first, 80);
    EXPECT_LT(first, 160);
    for (int j = 0; j < 400; ++j) {
        // The variable left unchecked in each branch is the one that carries the factor: the first
        // in component 1, the second in component 2.
        const double* r = &y[3 * j];
        if (j < first) {
            EXPECT_NEAR(r[1], 0.0, 1e-6) << j;
            EXPECT_NEAR(r[2], 0.0, 1e-6) << j;
        } else {
            EXPECT_NEAR(r[0], 10.0, 1e-6) << j;
            EXPECT_NEAR(r[2], 10.0, 1e-6) << j;
        }
    }
    EXPECT_EQ(count_lines(cap.text(kConsole), "\n"), 4u);
}

TEST(Makesample, OneComponentUsesItsLoadingsOnEveryRow) {
    State s = model(300, 2, 1, 1);
    s.t = {1.0};
    s.xmu = {5.0, -5.0};
    const std::vector<double> xd(2, 1e-20), xb = {2.0, -3.0};
    std::vector<double> y(600, kUnset);
    testing::UnitCapture cap{kConsole};
    write_notes(makesample(s, s.rng, {s.nind, s.natt, 1, xd, xb}, {y}));
    for (int j = 0; j < 300; ++j) {
        // Both variables of a row share one factor score, so solving each for it must give the
        // same number.
        const double z0 = (y[2 * j] - 5.0) / 2.0;
        EXPECT_NEAR((y[2 * j + 1] + 5.0) / -3.0, z0, 1e-6) << j;
    }
}

TEST(Makesample, OneFactorSampleMatchesTheModelMoments) {
    // q = 1: Sigma = b b' + D
    const int n = 40000;
    State s = model(n, 3, 1, 1);
    s.t = {1.0};
    s.xmu = {1.0, -2.0, 3.0};
    const std::vector<double> xd = {0.5, 1.0, 2.0}, b = {1.0, 0.5, -1.0};
    std::vector<double> y(3 * static_cast<std::size_t>(n), kUnset);
    testing::UnitCapture cap{kConsole};
    write_notes(makesample(s, s.rng, {s.nind, s.natt, 1, xd, b}, {y}));

    double mean[3] = {0, 0, 0}, cov[3][3] = {};
    // The means need a full pass of their own, because the covariances below are taken about the
    // finished means.
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < 3; ++k) mean[k] += y[3 * j + k] / n;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l)
                cov[k][l] += (y[3 * j + k] - mean[k]) * (y[3 * j + l] - mean[l]) / (n - 1);
    // The loadings fix the targets: the first variance is 1 + 0.5 = 1.5 and the covariance of the
    // first and third variables is -1. The tolerances allow for sampling error at 40000 rows.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(mean[k], s.xmu[k], 0.05) << k;
        for (int l = 0; l < 3; ++l)
            EXPECT_NEAR(cov[k][l], b[k] * b[l] + (k == l ? xd[k] : 0.0), 0.1) << k << " " << l;
    }
}

TEST(Makesample, AComponentWithTooFewDrawsGivesTheReportLineAndNoSample) {
    struct Case {
        std::vector<double> t;
        int group;
    };
    const Case cases[] = {
        {{1.0, 0.0}, 2},
        {{0.0, 1.0}, 1},
        {{0.0, 0.0, 1.0}, 1},  // checking stops at the first short component
    };
    for (const auto& c : cases) {
        const int g = static_cast<int>(c.t.size());
        State s = model(50, 2, 1, g);
        s.t = c.t;
        const std::vector<double> xd(2 * g, 1.0), xb(2 * g, 1.0);
        // Filled with an ordinary value instead of NaN, so that the whole array can be compared
        // afterwards to show that nothing was written.
        std::vector<double> y(100, 7.0);
        testing::UnitCapture cap{kConsole, kReport};
        write_notes(makesample(s, s.rng, {s.nind, s.natt, g, xd, xb}, {y}));
        EXPECT_EQ(cap.text(kReport),
                  " ERROR : Not enough points generated in group  " + std::to_string(c.group) + "\n");
        EXPECT_EQ(cap.text(kConsole), "");
        EXPECT_EQ(y, std::vector<double>(100, 7.0));
    }
}

TEST(Rannt, PlacesUniformsAboveTheLastCumulativeProportionInTheLastComponent) {
    State s = model(1000, 1, 1, 2);
    s.t = {0.25, 0.25};  // cumulative 0.5: half the draws lie above it
    std::vector<int> sizes(2, -1);
    int status = -1;
    testing::UnitCapture cap{kReport};
    EXPECT_TRUE(rannt(s.t, s.rng, s.nind, 2, sizes, status).empty());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sizes[0] + sizes[1], 1000);
    // The second component takes every uniform above 0.25, about 750 of 1000, where its own
    // proportion alone would give about 250.
    EXPECT_GT(sizes[1], 650);

    State m = model(1000, 1, 1, 2);
    m.t = {0.25, 0.25};
    m.xmu = {0.0, 0.0};
    std::vector<double> y(1000, kUnset);
    testing::UnitCapture con{kConsole};
    write_notes(makesample(m, m.rng, {m.nind, m.natt, 2, std::vector<double>{1.0, 1.0}, std::vector<double>{1.0, 1.0}}, {y}));
    // The proportions add up to only 0.5, yet every row must be filled; a row without a component
    // would still hold NaN.
    EXPECT_EQ(std::count_if(y.begin(), y.end(), [](double v) { return std::isnan(v); }), 0);
}

TEST(Mvnorm, DrawsMuPlusTheRowwiseCholeskyFactorTimesStandardNormals) {
    // S = L L' with L = [[2,0,0],[1,2,0],[0,1.5,sqrt(7.75)]]
    State s = model(1, 3, 1, 1);
    // Multiplying out confirms the factor: 1 + 4 = 5, 2 · 1.5 = 3 and 2.25 + 7.75 = 10.
    const std::vector<double> S = {4, 2, 0, 2, 5, 3, 0, 3, 10};
    const std::vector<double> mu = {1.0, 2.0, 3.0};
    Rng rng = s.rng;
    std::vector<double> w(6, kUnset);
    testing::UnitCapture cap{kConsole};
    write_notes({mvnorm(s.rng, 2, 3, 0, mu, S, w)});
    double scratch = 0.0;
    for (int d = 0; d < 2; ++d) {
        double z[3];
        // Each row takes its three normals together before the next row starts, and element k uses
        // only the first k + 1 of them.
        for (double& v : z) norm(rng, v, scratch);
        EXPECT_DOUBLE_EQ(w[3 * d], 1.0 + 2 * z[0]);
        EXPECT_DOUBLE_EQ(w[3 * d + 1], 2.0 + z[0] + 2 * z[1]);
        EXPECT_DOUBLE_EQ(w[3 * d + 2], 3.0 + 1.5 * z[1] + std::sqrt(7.75) * z[2]);
    }
    // The empty line comes once per call, not once per row: two rows were drawn here.
    EXPECT_EQ(cap.text(kConsole), "\n");
}

// The identity given as nothing: the same draws, the same numbers bit for
// bit, the same generator state after, and no m x m matrices.
TEST(Mvnorm, AnEmptyCovarianceIsTheIdentityDrawnDirectly) {
    const int m = 5, count = 7;
    std::vector<double> ident(m * m, 0.0);
    for (int r = 0; r < m; ++r) ident[r * m + r] = 1.0;
    const std::vector<double> mu = {0.0, 0.0, 0.0, 0.0, 0.0, 1.0, -2.0, 0.5, 0.0, 3.0};  // two components
    for (int i : {0, 1}) {
        State a = model(1, m, 1, 2), b = model(1, m, 1, 2);
        std::vector<double> wa(count * m, kUnset), wb(count * m, kUnset);
        testing::UnitCapture cap{kConsole};
        std::vector<double> covs;
        // One identity per component, so that component index 1 finds its matrix as well as its
        // mean in the second block.
        for (int k = 0; k < 2; ++k) covs.insert(covs.end(), ident.begin(), ident.end());
        write_notes({mvnorm(a.rng, count, m, i, mu, covs, wa)});
        write_notes({mvnorm(b.rng, count, m, i, mu, {}, wb)});
        for (std::size_t k = 0; k < wa.size(); ++k) {
            // 0.0 and -0.0 compare equal, so the sign is checked separately to make the match bit
            // for bit.
            EXPECT_EQ(std::signbit(wa[k]), std::signbit(wb[k])) << k;
            EXPECT_EQ(wa[k], wb[k]) << k;
        }
        // Matching seeds show that the shortcut uses up as many draws as the full route, so
        // whatever is sampled next is unaffected.
        EXPECT_EQ(std::vector<int>(a.rng.iseed, a.rng.iseed + 3), std::vector<int>(b.rng.iseed, b.rng.iseed + 3));
        EXPECT_EQ(cap.text(kConsole), "\n\n");
    }
}

}  // namespace
}  // namespace torva
