/*
 * Inverts packed symmetric matrices and returns a determinant with each, first scaling a rounding
 * tolerance to the matrix's own diagonal. Covariance matrices pass through one loop that works by
 * component and stops at the first failure, so earlier components keep their results and later
 * ones their old contents. The q x q route works on a single matrix and gives a plain determinant
 * and a nullity instead of a logarithm.
 */
#include "numeric/packed_determinant.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/packed.h"
#include "numeric/packed_inverse.h"

namespace torva {

namespace {

// Relative-accuracy tolerance of a covariance matrix: 1e-13 (single precision)
// times the mean square root of its diagonal.
double covariance_eta(const double* a, int p) {
    double sum = 0.0;
    // With diagonal elements 4 and 9 the mean root is (2 + 3) / 2 = 2.5, so the tolerance is about
    // 2.5e-13.
    for (int k = 0; k < p; ++k) sum = sum + std::sqrt(a[ic(k, k)]);
    return static_cast<double>(1e-13f) * (sum / p);
}

// Inverts covariance matrices [first, last) of xvar into xvinv and xlogdet,
// in order; stops at the first failure (ier positive, or 5 for a
// non-positive pivot).
void invert_components(int p, std::span<const double> xvar, int first, int last,
                       std::span<double> xvinv, std::span<double> xlogdet, int& ier) {
    const std::size_t pp = packed_size(p);
    std::vector<double> w(static_cast<std::size_t>(p > 0 ? p : 1));
    for (int i = first; i < last; ++i) {
        const double* a = xvar.data() + static_cast<std::size_t>(i) * pp;
        const double eta = covariance_eta(a, p);
        int nullity = 0;
        double rmax = 0.0;
        bool nonpositive = false;
        syminv(a, p, xvinv.data() + static_cast<std::size_t>(i) * pp, w.data(), nullity, ier, rmax,
               xlogdet[static_cast<std::size_t>(i)], eta, nonpositive);
        if (ier > 0) return;
        // syminv leaves ier at 0 for a zero pivot and stores -1.0, which is also a possible
        // log-determinant, so only the flag tells the two apart.
        if (nonpositive) {
            ier = 5;
            return;
        }
    }
}

}  // namespace

void gdet(int p, int ncov, int g, std::span<double> xvar, std::span<double> xvinv,
          std::span<double> xlogdet, int& ier) {
    ier = 0;
    if (ncov == 1) {
        gdet1(p, g, xvar, xvinv, xlogdet, ier);
    } else if (ncov == 2) {
        gdet2(p, g, xvar, xvinv, xlogdet, ier);
    }
}

void gdet1(int p, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet,
           int& ier) {
    invert_components(p, xvar, 0, 1, xvinv, xlogdet, ier);
    // After a failure the other rows are left as they were; copying row 0 would spread an unusable
    // inverse.
    if (ier != 0) return;
    const std::size_t pp = packed_size(p);
    for (int i = 1; i < g; ++i) {
        const std::size_t row = static_cast<std::size_t>(i) * pp;
        xlogdet[static_cast<std::size_t>(i)] = xlogdet[0];
        for (std::size_t k = 0; k < pp; ++k) {
            xvinv[row + k] = xvinv[k];
            xvar[row + k] = xvar[k];
        }
    }
}

void gdet2(int p, int g, std::span<const double> xvar, std::span<double> xvinv,
           std::span<double> xlogdet, int& ier) {
    invert_components(p, xvar, 0, g, xvinv, xlogdet, ier);
}

void gdetq(const double* a, int q, double* c, double& det, int& ier, double* work, int& nullity) {
    nullity = 0;
    double sum = 0.0;
    for (int k = 0; k < q; ++k) {
        const double akk = a[ic(k, k)];
        // The square root below needs a non-negative diagonal. On this return c and det have not
        // been written.
        if (akk < 0.0) {
            ier = 2;
            return;
        }
        sum = sum + std::sqrt(akk);
    }
    const double eta = (sum / q) * static_cast<double>(1e-7f);
    double rmax = 0.0;
    int null = 0;
    syminvq(a, q, c, work, null, ier, rmax, det, eta);
    if (ier <= 0) {
        nullity = null;
        // A zero pivot makes the product exactly 0: for the 2 x 2 matrix of ones the second pivot
        // is 1 - 1 = 0, which gives nullity 1, det 0 and ier 5.
        if (det == 0.0) ier = 5;
    }
}

}  // namespace torva
