/*
 * Computes inverses and determinants of packed symmetric matrices, each with a tolerance scaled to
 * the mean square root of its diagonal. gdet picks between one matrix shared by the components and
 * one per component, and both routes run through the same inversion loop. That loop stops at the
 * first failure, so results for earlier components are already written when an error status comes
 * back. gdetq handles a single matrix on its own, with a looser tolerance.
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
    // Diagonal 4 and 9 gives (2 + 3) / 2 = 2.5, so eta is about 2.5e-13.
    double sum = 0.0;
    for (int k = 0; k < p; ++k) sum = sum + std::sqrt(a[ic(k, k)]);
    return static_cast<double>(1e-13f) * (sum / p);
}

// Inverts covariance matrices [first, last) of xvar into xvinv and xlogdet,
// in order; stops at the first failure (the Cholesky status, or singular
// for a non-positive pivot, whose logdet -1.0 is stored).
Status invert_components(int p, std::span<const double> xvar, int first, int last, std::span<double> xvinv,
                         std::span<double> xlogdet) {
    const std::size_t pp = packed_size(p);
    std::vector<double> w(static_cast<std::size_t>(p > 0 ? p : 1));
    for (int i = first; i < last; ++i) {
        const double* a = xvar.data() + static_cast<std::size_t>(i) * pp;
        const double eta = covariance_eta(a, p);
        const InverseResult r = syminv({a, p}, {xvinv.data() + static_cast<std::size_t>(i) * pp, w.data()}, eta);
        if (r.status != Status::ok) return r.status;
        // Stored before the pivot test, so a singular component still leaves its value for the
        // caller.
        xlogdet[static_cast<std::size_t>(i)] = r.logdet;
        if (r.nonpositive) return Status::singular;
    }
    return Status::ok;
}

}  // namespace

Status gdet(int p, int ncov, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet) {
    if (ncov == 1) return gdet1(p, g, xvar, xvinv, xlogdet);
    if (ncov == 2) return gdet2(p, g, xvar, xvinv, xlogdet);
    return Status::ok;
}

// Reads only the first matrix of xvar; the other g - 1 are overwritten with copies of it, and only
// once its inversion has succeeded.
Status gdet1(int p, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet) {
    const Status st = invert_components(p, xvar, 0, 1, xvinv, xlogdet);
    if (st != Status::ok) return st;
    const std::size_t pp = packed_size(p);
    for (int i = 1; i < g; ++i) {
        const std::size_t row = static_cast<std::size_t>(i) * pp;
        xlogdet[static_cast<std::size_t>(i)] = xlogdet[0];
        for (std::size_t k = 0; k < pp; ++k) {
            xvinv[row + k] = xvinv[k];
            xvar[row + k] = xvar[k];
        }
    }
    return Status::ok;
}

Status gdet2(int p, int g, std::span<const double> xvar, std::span<double> xvinv, std::span<double> xlogdet) {
    return invert_components(p, xvar, 0, g, xvinv, xlogdet);
}

InverseResult gdetq(PackedMatrix m, PackedTarget t) {
    const double* a = m.a;
    const int q = m.n;
    InverseResult res;
    double sum = 0.0;
    for (int k = 0; k < q; ++k) {
        const double akk = a[ic(k, k)];
        // Rejected before the square root, which would turn the sum, and with it eta, into NaN.
        if (akk < 0.0) {
            res.status = Status::not_positive_definite;
            return res;
        }
        sum = sum + std::sqrt(akk);
    }
    const double eta = (sum / q) * static_cast<double>(1e-7f);
    res = syminvq(m, t, eta);
    if (res.status != Status::ok) {
        res.nullity = 0;
        return res;
    }
    // A zero determinant changes only the status; the other result fields stay as syminvq returned
    // them.
    if (res.det == 0.0) res.status = Status::singular;
    return res;
}

}  // namespace torva
