/*
 * Checks the inverses, determinants and Cholesky factors of symmetric matrices stored as packed
 * triangles, for a covariance family (chola, syminv, gdet) and a factor-space family (cholaq,
 * syminvq, gdetq). Results are compared with values known by hand or multiplied back to the
 * identity or the input. For gdet a small State supplies the matrices, and several tests preset
 * the outputs to -5 so that entries left untouched can be seen. Failures come back as status
 * codes; the text for them is written by a separate write_failure call, which a UnitCapture made
 * beforehand records for the console and the report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/fit_lines.h"
#include "engine/model_state.h"
#include "numeric/packed_cholesky.h"
#include "numeric/packed_determinant.h"
#include "numeric/packed_inverse.h"
#include "numeric/status.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using testing::UnitCapture;

// Full n x n symmetric matrix from its packed form.
std::vector<double> unpack(const std::vector<double>& a, int n) {
    std::vector<double> f(static_cast<std::size_t>(n * n));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) f[static_cast<std::size_t>(r * n + c)] = a[ic(r, c)];
    return f;
}

// Multiplies the inverse by the matrix and compares each entry with the identity within tol. inv
// must point at packed_size(n) readable values, 6 for n = 3, and a is the matrix before inversion.
void expect_inverse(const std::vector<double>& a, const double* inv, int n, double tol) {
    std::vector<double> c(inv, inv + packed_size(n));
    const auto fa = unpack(a, n);
    const auto fc = unpack(c, n);
    for (int r = 0; r < n; ++r)
        for (int col = 0; col < n; ++col) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += fc[static_cast<std::size_t>(r * n + k)] * fa[static_cast<std::size_t>(k * n + col)];
            EXPECT_NEAR(sum, r == col ? 1.0 : 0.0, tol) << "element (" << r << ", " << col << ")";
        }
}

// natt and ncov are set before allocate_model receives the state, so that they are in place for
// it; the tests then fill xvar themselves.
State covariance_state(int p, int g, int ncov) {
    State s;
    s.natt = p;
    s.ncov = ncov;
    allocate_model(s, g);
    return s;
}

const std::string kTerminal5 = "\n  Terminal error in matrix inversion. Err. code=  5\n";

// gdet itself writes nothing; the lines of its failure are the program's message.
void expect_failure_lines(UnitCapture& cap, int ier, const std::string& message) {
    // Both units must still be empty here, so cap has to be created before the gdet call and these
    // checks have to come before write_failure adds its text.
    EXPECT_EQ(cap.text(kConsole), "");
    EXPECT_EQ(cap.text(kReport), "");
    write_failure({Failure::matrix_inversion, ier});
    EXPECT_EQ(cap.text(kConsole), message);
    EXPECT_EQ(cap.text(kReport), message);
}

// For r >= c the position is r (r + 1) / 2 + c, and swapped arguments give the same one: (2, 0)
// and (0, 2) both give 3 + 0 = 3, (3, 1) gives 6 + 1 = 7.
TEST(PackedIndex, EdgeValues) {
    struct Case { int r, c; std::size_t pos; };
    // 0-based: (3,1), (1,3) -> 4; (3,3) -> 6; (1,1) -> 1 in the 1-based count
    for (const Case& k : {Case{2, 0, 3}, Case{0, 2, 3}, Case{2, 2, 5}, Case{0, 0, 0}, Case{1, 0, 1},
                          Case{3, 1, 7}})
        EXPECT_EQ(ic(k.r, k.c), k.pos) << k.r << "," << k.c;
    EXPECT_EQ(packed_size(1), 1u);
    EXPECT_EQ(packed_size(4), 10u);
}

// Small matrices with hand-known inverses through both families: the
// covariance family via gdet (ncov 2), the factor-space family via gdetq.
TEST(PackedInverse, SmallMatricesBothFamilies) {
    struct Case {
        int n;
        std::vector<double> a, inverse;
        double det;
    };
    // Packed {4, 2, 3} is the matrix with rows (4, 2) and (2, 3): its determinant is 4 x 3 - 2 x 2
    // = 8 and its packed inverse (3, -2, 4) / 8.
    const std::vector<Case> cases = {
        {1, {4.0}, {0.25}, 4.0},
        {1, {2.5}, {0.4}, 2.5},
        {2, {4.0, 2.0, 3.0}, {0.375, -0.25, 0.5}, 8.0},
        {2, {2.0, 0.0, 5.0}, {0.5, 0.0, 0.2}, 10.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("n = " + std::to_string(k.n) + ", a[0] = " + std::to_string(k.a[0]));
        State s = covariance_state(k.n, 1, 2);
        s.xvar = k.a;
        std::vector<double> xvinv(k.a.size()), xlogdet(1);
        EXPECT_EQ(gdet(s.natt, s.ncov, 1, s.xvar, xvinv, xlogdet), Status::ok);
        for (std::size_t m = 0; m < k.a.size(); ++m) EXPECT_NEAR(xvinv[m], k.inverse[m], 1e-15);
        EXPECT_NEAR(xlogdet[0], std::log(k.det), 1e-15);

        std::vector<double> c(k.a.size()), work(2 * static_cast<std::size_t>(k.n));
        const InverseResult r = gdetq({k.a.data(), k.n}, {c.data(), work.data()});
        EXPECT_EQ(r.nullity, 0);
        EXPECT_EQ(r.status, Status::ok);
        for (std::size_t m = 0; m < k.a.size(); ++m) EXPECT_NEAR(c[m], k.inverse[m], 1e-15);
        EXPECT_NEAR(r.det, k.det, 1e-14);
    }
}

// 4 has the exact root 2, and 1 / 4 is exact in binary, so equality is asked for and not a
// tolerance.
TEST(PackedInverse, OneByOneIsExact) {
    const double v = 4.0;
    std::vector<double> c(1), w(1);
    const InverseResult r = syminv({&v, 1}, {c.data(), w.data()}, 1e-13);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.nullity, 0);
    EXPECT_FALSE(r.nonpositive);
    EXPECT_EQ(c[0], 0.25);
    EXPECT_EQ(r.logdet, std::log(4.0));
    const InverseResult rq = syminvq({&v, 1}, {c.data(), w.data()}, 1e-7);
    EXPECT_EQ(rq.status, Status::ok);
    EXPECT_EQ(c[0], 0.25);
    EXPECT_EQ(rq.det, 4.0);
}

TEST(PackedInverse, ThreeByThreeSpdTimesMatrixIsIdentity) {
    const std::vector<double> a = {4.0, 1.2, 3.0, -0.7, 0.5, 2.2};
    State s = covariance_state(3, 1, 2);
    s.xvar = a;
    std::vector<double> xvinv(6), xlogdet(1);
    ASSERT_EQ(gdet(s.natt, s.ncov, 1, s.xvar, xvinv, xlogdet), Status::ok);
    expect_inverse(a, xvinv.data(), 3, 1e-12);

    std::vector<double> c(6), work(6);
    const InverseResult r = gdetq({a.data(), 3}, {c.data(), work.data()});
    ASSERT_EQ(r.status, Status::ok);
    const double det = r.det;
    expect_inverse(a, c.data(), 3, 1e-12);
    // det by cofactors: 4(3*2.2-0.25) - 1.2(1.2*2.2+0.35) - 0.7(0.6+2.1)
    const double expected = 4.0 * (6.6 - 0.25) - 1.2 * (2.64 + 0.35) - 0.7 * (0.6 + 2.1);
    EXPECT_NEAR(det, expected, 1e-12);
    EXPECT_NEAR(xlogdet[0], std::log(expected), 1e-13);
}

TEST(PackedCholesky, FactorReproducesMatrixAndOrderBelowOne) {
    const std::vector<double> a = {4.0, 1.2, 3.0, -0.7, 0.5, 2.2};
    std::vector<double> u(6), r(3);
    const CholeskyResult f = chola({a.data(), 3}, {u.data(), r.data()}, 1e-13);
    ASSERT_EQ(f.status, Status::ok);
    EXPECT_EQ(f.nullity, 0);
    EXPECT_EQ(u[0], 2.0);
    EXPECT_GE(f.rmax, 1e-13);
    // u holds the upper triangle by columns: A(i, c) = sum_{s <= i} U(s, i) U(s, c)
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i <= c; ++i) {
            // By hand, u[0] = 2, u[1] = 1.2 / 2 = 0.6 and u[2] = sqrt(3 - 0.36), so the second
            // diagonal entry comes back as 0.36 + 2.64 = 3.
            double sum = 0.0;
            for (int k = 0; k <= i; ++k) sum += u[ic(k, i)] * u[ic(k, c)];
            EXPECT_NEAR(sum, a[ic(i, c)], 1e-15);
        }

    for (auto* factor : {&chola, &cholaq})
        EXPECT_EQ(factor({a.data(), 0}, {u.data(), r.data()}, 1e-13).status, Status::empty_matrix);
    for (auto* invert : {&syminv, &syminvq})
        EXPECT_EQ(invert({a.data(), 0}, {u.data(), r.data()}, 1e-13).status, Status::empty_matrix);
}

// A diagonal remainder of about 1.4 times the rounding estimate is a pivot for
// the covariance family (factor 0.5) but a zero pivot for the factor space (5.0).
TEST(PackedCholesky, RankFactorSeparatesTheFamilies) {
    const double eta = 1e-10;
    // The first pivot and u[1] are both 1, so the second remainder is 2e-10. With an estimate near
    // 1.4e-10 the two limits are about 0.7e-10 and 7e-10, and the remainder lies between them.
    const std::vector<double> a = {1.0, 1.0, 1.0 + 2e-10};
    std::vector<double> u(3), r(2);
    const CholeskyResult cov = chola({a.data(), 2}, {u.data(), r.data()}, eta);
    EXPECT_EQ(cov.status, Status::ok);
    EXPECT_EQ(cov.nullity, 0);
    EXPECT_GT(u[2], 0.0);
    const CholeskyResult fac = cholaq({a.data(), 2}, {u.data(), r.data()}, eta);
    EXPECT_EQ(fac.status, Status::ok);
    // A zero pivot is no failure for cholaq: the status stays ok, the pivot is stored as 0 and the
    // nullity counts it.
    EXPECT_EQ(fac.nullity, 1);
    EXPECT_EQ(u[2], 0.0);
}

TEST(PackedDeterminant, EqualCovarianceCopiesRowZeroExactly) {
    const int p = 3, g = 3;
    State s = covariance_state(p, g, 1);
    const std::vector<double> a = {4.0, 1.2, 3.0, -0.7, 0.5, 2.2};
    // Filler values from 99 up make the later rows differ from a, so the copy shows; only the
    // first 6 entries are then replaced.
    for (std::size_t m = 0; m < s.xvar.size(); ++m) s.xvar[m] = 99.0 + static_cast<double>(m);
    std::copy(a.begin(), a.end(), s.xvar.begin());
    std::vector<double> xvinv(g * 6, -5.0), xlogdet(g, -5.0);
    UnitCapture cap;
    ASSERT_EQ(gdet(s.natt, s.ncov, g, s.xvar, xvinv, xlogdet), Status::ok);
    EXPECT_EQ(cap.text(kConsole), "");
    expect_inverse(a, xvinv.data(), p, 1e-12);
    for (int i = 1; i < g; ++i) {
        EXPECT_EQ(xlogdet[i], xlogdet[0]);
        for (int m = 0; m < 6; ++m) {
            EXPECT_EQ(xvinv[i * 6 + m], xvinv[m]) << i << "," << m;
            EXPECT_EQ(s.xvar[i * 6 + m], a[m]) << i << "," << m;
        }
    }
}

// Failures of the covariance family: the status, and its message on both
// units; under ncov 2 earlier components stay inverted, later ones untouched.
TEST(PackedDeterminant, CovarianceFailuresWriteTerminalError) {
    struct Case {
        std::vector<double> bad;
        int ier;
        std::string message;
    };
    // The second pivot of {1, 1, 1} is 1 - 1 = 0, code 5; that of {1, 2, 1} is 1 - 4 = -3, code 2.
    // In {0, 1, 1} the first pivot is 0 but the entry beside it is not, which no positive
    // semidefinite matrix allows.
    const std::vector<Case> cases = {
        {{1.0, 1.0, 1.0}, 5, kTerminal5},   // rank one: zero pivot
        {{0.0, 0.0, 1.0}, 5, kTerminal5},   // zero variance
        {{1.0, 2.0, 1.0}, 2, "\n  Terminal error in matrix inversion. Err. code=  2\n"},  // indefinite
        {{0.0, 1.0, 1.0}, 2, "\n  Terminal error in matrix inversion. Err. code=  2\n"},  // off-diagonal after zero pivot
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("status " + std::to_string(k.ier) + " from " + std::to_string(k.bad[1]));
        State s = covariance_state(2, 3, 2);
        // The first component is regular, the second is the bad one and the third the identity, so
        // the checks can tell work done before the failure from work never started.
        s.xvar = {4.0, 2.0, 3.0};
        s.xvar.insert(s.xvar.end(), k.bad.begin(), k.bad.end());
        s.xvar.insert(s.xvar.end(), {1.0, 0.0, 1.0});
        std::vector<double> xvinv(9, -5.0), xlogdet(3, -5.0);
        UnitCapture cap;
        const int ier = static_cast<int>(gdet(s.natt, s.ncov, 3, s.xvar, xvinv, xlogdet));
        EXPECT_EQ(ier, k.ier);
        expect_failure_lines(cap, ier, k.message);
        EXPECT_NEAR(xvinv[0], 0.375, 1e-15);
        EXPECT_EQ(xvinv[6], -5.0);
        EXPECT_EQ(xlogdet[2], -5.0);
        // After code 5 the failed component's log-determinant is set to -1, not left at its preset
        // -5.
        if (k.ier == 5) {
            EXPECT_EQ(xlogdet[1], -1.0);
        }
    }

    State s = covariance_state(2, 2, 1);
    // Under ncov 1 the failing matrix is the common one, stored first; on success the copy would
    // overwrite the second block 7, 0, 7.
    s.xvar = {1.0, 1.0, 1.0, 7.0, 0.0, 7.0};
    std::vector<double> xvinv(6, -5.0), xlogdet(2, -5.0);
    UnitCapture cap;
    const int ier = static_cast<int>(gdet(s.natt, s.ncov, 2, s.xvar, xvinv, xlogdet));
    EXPECT_EQ(ier, 5);
    expect_failure_lines(cap, ier, kTerminal5);
    EXPECT_EQ(s.xvar[3], 7.0);  // no copy after a failure
}

TEST(PackedDeterminant, FactorSpaceStatusAndNullity) {
    struct Case {
        const char* what;
        std::vector<double> a;
        int q, ier, nullity;
    };
    // In these cases the nullity counts zero pivots only when the code is 5; with code 2 it is 0,
    // even for {0, 1, 1}. A diagonal of -1e-300 already counts as negative, not as zero.
    const std::vector<Case> cases = {
        {"zero diagonal", {1.0, 0.0, 0.0}, 2, 5, 1},
        {"two zero diagonals", {0.0, 0.0, 0.0, 0.0, 0.0, 2.0}, 3, 5, 2},
        {"negative diagonal", {1.0, 0.0, -1e-300}, 2, 2, 0},
        {"negative first diagonal", {-2.0, 0.0, 1.0}, 2, 2, 0},
        {"off-diagonal after zero pivot", {0.0, 1.0, 1.0}, 2, 2, 0},
        {"regular", {2.0, 1.0, 2.0}, 2, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<double> c(k.a.size()), work(2 * static_cast<std::size_t>(k.q));
        const std::vector<double> a0 = k.a;
        UnitCapture cap;
        const InverseResult r = gdetq({k.a.data(), k.q}, {c.data(), work.data()});
        const double det = r.det;
        EXPECT_EQ(static_cast<int>(r.status), k.ier);
        EXPECT_EQ(r.nullity, k.nullity);
        EXPECT_EQ(cap.text(kConsole), "");  // the caller writes the "NULL=" note
        EXPECT_EQ(cap.text(kReport), "");
        EXPECT_EQ(k.a, a0);
        if (k.ier == 5) {
            EXPECT_EQ(det, 0.0);
        }
        if (k.ier == 0) {
            EXPECT_NEAR(det, 3.0, 1e-15);
        }
    }
}

}  // namespace
}  // namespace torva
