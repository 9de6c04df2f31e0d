/*
 * Checks the eigenvalue decomposition of symmetric matrices that tdiag and lrvt perform one after
 * the other on shared arrays. The tests build a matrix in packed form, holding only the entries
 * with column not above row, and pass it through one helper that runs both steps and keeps both
 * failure codes. Exact comparisons serve the diagonal inputs, and small tolerances serve matrices
 * whose roots and vectors carry rounding. Order one is tested by direct calls, since there both
 * steps report a nonzero code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/model_state.h"
#include "factor/eigen.h"

namespace torva {
namespace {

struct Eigen {
    std::vector<double> d, e, z;
    // Start at -1, which no test expects, so a step that leaves its code unset cannot pass as
    // success.
    int fail_tdiag = -1, fail_lrvt = -1;
};

Eigen decompose(const std::vector<double>& a, int p) {
    Eigen r{std::vector<double>(p, -3.0), std::vector<double>(p, -3.0),
            std::vector<double>(static_cast<std::size_t>(p * p), -3.0)};
    // The order matters: lrvt works in place on the d, e and z that tdiag has just filled, and
    // afterwards d holds the roots and column k of z the vector for d[k].
    tdiag(p, a.data(), r.d.data(), r.e.data(), r.z.data(), r.fail_tdiag);
    lrvt(p, r.d.data(), r.e.data(), r.z.data(), r.fail_lrvt);
    return r;
}

std::vector<double> packed_diagonal(const std::vector<double>& diag) {
    const int p = static_cast<int>(diag.size());
    std::vector<double> a(packed_size(p), 0.0);
    for (int k = 0; k < p; ++k) a[ic(k, k)] = diag[k];
    return a;
}

// Diagonal input: the entries sorted descending, each with the unit vector
// that has +1 at its position; equal values keep the lower index first.
TEST(Eigen, DiagonalInputSortedWithUnitVectors) {
    struct Case {
        std::vector<double> diag, sorted;
        std::vector<int> position;  // where column k has its +1
    };
    // In the first case 5 is the largest entry and sits at index 1, so column 0 has its 1 in row
    // 1; the fourth has -1 at indices 0 and 4, which fill the last two columns in that order.
    const std::vector<Case> cases = {
        {{2.0, 5.0, 1.0, 3.0}, {5.0, 3.0, 2.0, 1.0}, {1, 3, 0, 2}},
        {{1.0, 3.0, 3.0}, {3.0, 3.0, 1.0}, {1, 2, 0}},
        {{3.0, 3.0, 3.0}, {3.0, 3.0, 3.0}, {0, 1, 2}},
        {{-1.0, 0.0, 4.0, 4.0, -1.0}, {4.0, 4.0, 0.0, -1.0, -1.0}, {2, 3, 1, 0, 4}},
        {{1.0, 2.0}, {2.0, 1.0}, {1, 0}},
    };
    for (const Case& k : cases) {
        const int p = static_cast<int>(k.diag.size());
        SCOPED_TRACE("p = " + std::to_string(p) + ", first " + std::to_string(k.diag[0]));
        const Eigen r = decompose(packed_diagonal(k.diag), p);
        EXPECT_EQ(r.fail_tdiag, 0);
        EXPECT_EQ(r.fail_lrvt, 0);
        EXPECT_EQ(r.d, k.sorted);
        for (int col = 0; col < p; ++col)
            for (int row = 0; row < p; ++row)
                EXPECT_EQ(r.z[row * p + col], row == k.position[col] ? 1.0 : 0.0) << row << "," << col;
    }
}

TEST(Eigen, TwoByTwo) {
    const Eigen r = decompose({2.0, 1.0, 2.0}, 2);
    // The packed input is the matrix with rows (2, 1) and (1, 2), whose roots are 2 + 1 and 2 - 1.
    // An eigenvector's sign is arbitrary, so one entry is compared by size and the other relative
    // to it.
    ASSERT_EQ(r.fail_lrvt, 0);
    EXPECT_NEAR(r.d[0], 3.0, 1e-14);
    EXPECT_NEAR(r.d[1], 1.0, 1e-14);
    const double h = std::sqrt(0.5);
    // z[row * 2 + col]: column 0 along (1, 1), column 1 along (1, -1)
    EXPECT_NEAR(std::fabs(r.z[0]), h, 1e-15);
    EXPECT_NEAR(r.z[2], r.z[0], 1e-15);
    EXPECT_NEAR(std::fabs(r.z[1]), h, 1e-15);
    EXPECT_NEAR(r.z[3], -r.z[1], 1e-15);
}

TEST(Eigen, OrderOneLeavesEverythingAlone) {
    const std::vector<double> a = {7.0};
    double d = -3.0, e = -4.0, z = -5.0;
    int fail = -1;
    tdiag(1, a.data(), &d, &e, &z, fail);
    EXPECT_EQ(fail, 1);
    lrvt(1, &d, &e, &z, fail);
    EXPECT_EQ(fail, 2);
    EXPECT_EQ(d, -3.0);
    EXPECT_EQ(e, -4.0);
    EXPECT_EQ(z, -5.0);
}

// A small deterministic generator so the matrices are the same everywhere.
double next_uniform(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps 53 bits, which a double holds exactly; dividing by 2^53 gives [0, 1),
    // stretched here to [-1, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
}

// Random symmetric matrices (positive definite, and indefinite): A z_k =
// lambda_k z_k, Z'Z = I, roots descending, the input unchanged.
TEST(Eigen, RandomSymmetricMatrices) {
    const int p = 6;
    std::uint64_t state = 20240611;
    for (bool spd : {true, false}) {
        SCOPED_TRACE(spd ? "positive definite" : "indefinite");
        std::vector<double> m(p * p);
        for (double& v : m) v = next_uniform(state);
        std::vector<double> full(p * p);
        for (int r = 0; r < p; ++r)
            for (int c = 0; c < p; ++c) {
                double v = 0.0;
                if (spd) {
                    for (int k = 0; k < p; ++k) v += m[r * p + k] * m[c * p + k];
                    // M M' has no negative roots, so adding 0.5 to the diagonal keeps them all
                    // clear of zero.
                    if (r == c) v += 0.5;
                } else {
                    // Symmetric by construction, but a negative root is not guaranteed: the check
                    // on the smallest root below depends on the seed and the number of values
                    // drawn before.
                    v = m[r * p + c] + m[c * p + r];
                }
                full[r * p + c] = v;
            }
        std::vector<double> a(packed_size(p));
        for (int r = 0; r < p; ++r)
            for (int c = 0; c <= r; ++c) a[ic(r, c)] = full[r * p + c];
        const std::vector<double> a0 = a;

        const Eigen r = decompose(a, p);
        ASSERT_EQ(r.fail_tdiag, 0);
        ASSERT_EQ(r.fail_lrvt, 0);
        EXPECT_EQ(a, a0);
        for (int k = 0; k + 1 < p; ++k) EXPECT_GE(r.d[k], r.d[k + 1]);
        if (spd) {
            EXPECT_GT(r.d[p - 1], 0.0);
        } else {
            EXPECT_LT(r.d[p - 1], 0.0);
        }
        for (int k = 0; k < p; ++k)
            for (int row = 0; row < p; ++row) {
                double az = 0.0;
                for (int c = 0; c < p; ++c) az += full[row * p + c] * r.z[c * p + k];
                EXPECT_NEAR(az, r.d[k] * r.z[row * p + k], 1e-10) << "vector " << k << " row " << row;
            }
        for (int k = 0; k < p; ++k)
            for (int l = 0; l < p; ++l) {
                double dot = 0.0;
                for (int row = 0; row < p; ++row) dot += r.z[row * p + k] * r.z[row * p + l];
                EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-10) << k << "," << l;
            }
    }
}

}  // namespace
}  // namespace torva
