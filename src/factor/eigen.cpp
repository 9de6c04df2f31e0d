#include "factor/eigen.h"

#include <cmath>
#include <cstddef>

#include "numeric/packed.h"

namespace torva {

namespace {

// Smallest positive number and relative precision assumed by the reduction;
// a row whose left part has a sum of squares at or below eta / eps is left
// without its reflection.
constexpr double kEta = 1e-37;
constexpr double kEps = 1e-14;
// Relative precision and iteration limit of the QL iteration.
constexpr double kPrecis = 1e-14;
constexpr int kMits = 30;

}  // namespace

// Householder reduction. Indices follow the 1-based algorithm through the
// accessors: Z(i, j) is row i, column j; D(i), E(i) element i.
void tdiag(int p, const double* a, double* d, double* e, double* z, int& fail) {
    fail = 1;
    if (p <= 1) return;
    fail = 0;
    const int n = p;
    const std::size_t np = static_cast<std::size_t>(p);
    auto Z = [z, np](int i, int j) -> double& {
        return z[static_cast<std::size_t>(i - 1) * np + static_cast<std::size_t>(j - 1)];
    };
    auto D = [d](int i) -> double& { return d[i - 1]; };
    auto E = [e](int i) -> double& { return e[i - 1]; };
    const double tol = kEta / kEps;

    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) Z(i, j) = a[ic(i - 1, j - 1)];

    for (int i = n; i >= 2; --i) {
        int l = i - 2;
        double f = Z(i, i - 1);
        double g = 0.0;
        for (int k = 1; k <= l; ++k) g = g + Z(i, k) * Z(i, k);
        double h = g + f * f;
        if (!(g > tol)) {
            E(i) = f;
            D(i) = 0.0;
            continue;
        }
        l = l + 1;
        g = std::sqrt(h);
        if (f >= 0.0) g = -g;
        E(i) = g;
        h = h - f * g;
        Z(i, i - 1) = f - g;
        f = 0.0;
        for (int j = 1; j <= l; ++j) {
            Z(j, i) = Z(i, j) / h;
            g = 0.0;
            // element j of A u
            for (int k = 1; k <= j; ++k) g = g + Z(j, k) * Z(i, k);
            for (int k = j + 1; k <= l; ++k) g = g + Z(k, j) * Z(i, k);
            // element j of p
            E(j) = g / h;
            f = f + g * Z(j, i);
        }
        const double hh = f / (h + h);
        // reduced matrix
        for (int j = 1; j <= l; ++j) {
            f = Z(i, j);
            g = E(j) - hh * f;
            E(j) = g;
            for (int k = 1; k <= j; ++k) Z(j, k) = Z(j, k) - f * E(k) - g * Z(i, k);
        }
        D(i) = h;
    }
    D(1) = 0.0;
    E(1) = 0.0;

    // accumulate the transformations
    for (int i = 1; i <= n; ++i) {
        const int l = i - 1;
        if (D(i) != 0.0 && l != 0) {
            for (int j = 1; j <= l; ++j) {
                double g = 0.0;
                for (int k = 1; k <= l; ++k) g = g + Z(i, k) * Z(k, j);
                for (int k = 1; k <= l; ++k) Z(k, j) = Z(k, j) - g * Z(k, i);
            }
        }
        D(i) = Z(i, i);
        Z(i, i) = 1.0;
        for (int j = 1; j <= l; ++j) {
            Z(i, j) = 0.0;
            Z(j, i) = 0.0;
        }
    }
}

// QL iteration with implicit shifts on the tridiagonal matrix (d, e), the
// rotations applied to the columns of z; then the roots sorted descending.
void lrvt(int p, double* d, double* e, double* z, int& fail) {
    fail = 2;
    if (p <= 1) return;
    fail = 1;
    const int n = p;
    const std::size_t np = static_cast<std::size_t>(p);
    auto Z = [z, np](int i, int j) -> double& {
        return z[static_cast<std::size_t>(i - 1) * np + static_cast<std::size_t>(j - 1)];
    };
    auto D = [d](int i) -> double& { return d[i - 1]; };
    auto E = [e](int i) -> double& { return e[i - 1]; };

    for (int i = 2; i <= n; ++i) E(i - 1) = E(i);
    E(n) = 0.0;
    double b = 0.0;
    double f = 0.0;
    for (int l = 1; l <= n; ++l) {
        int jj = 0;
        double h = kPrecis * (std::fabs(D(l)) + std::fabs(E(l)));
        if (b < h) b = h;
        // look for a small sub-diagonal element
        int m = l;
        for (; m <= n; ++m)
            if (std::fabs(E(m)) <= b) break;
        if (m > n) m = n;  // not reached: E(n) is zero
        if (m != l) {
            do {
                if (jj == kMits) return;
                jj = jj + 1;
                // shift
                double pp = (D(l + 1) - D(l)) / (2.0 * E(l));
                double r = std::sqrt(pp * pp + 1.0);
                double pr = pp + r;
                if (pp < 0.0) pr = pp - r;
                h = D(l) - E(l) / pr;
                for (int i = l; i <= n; ++i) D(i) = D(i) - h;
                f = f + h;
                // QL transformation
                pp = D(m);
                double c = 1.0;
                double s = 0.0;
                for (int i = m - 1; i >= l; --i) {
                    const int j = i + 1;
                    const double g = c * E(i);
                    h = c * pp;
                    if (std::fabs(pp) >= std::fabs(E(i))) {
                        c = E(i) / pp;
                        r = std::sqrt(c * c + 1.0);
                        E(j) = s * pp * r;
                        s = c / r;
                        c = 1.0 / r;
                    } else {
                        c = pp / E(i);
                        r = std::sqrt(c * c + 1.0);
                        E(j) = s * E(i) * r;
                        s = 1.0 / r;
                        c = c / r;
                    }
                    pp = c * D(i) - s * g;
                    D(j) = h + s * (c * g + s * D(i));
                    // rotate columns i and j of z
                    for (int k = 1; k <= n; ++k) {
                        h = Z(k, j);
                        Z(k, j) = s * Z(k, i) + c * h;
                        Z(k, i) = c * Z(k, i) - s * h;
                    }
                }
                E(l) = s * pp;
                D(l) = c * pp;
            } while (std::fabs(E(l)) > b);
        }
        D(l) = D(l) + f;
    }

    // order the roots and their vectors; a later root replaces the current
    // largest only when strictly larger, so equal roots keep their order
    for (int i = 1; i <= n - 1; ++i) {
        int k = i;
        double pmax = D(i);
        for (int j = i + 1; j <= n; ++j) {
            if (D(j) > pmax) {
                k = j;
                pmax = D(j);
            }
        }
        if (k != i) {
            D(k) = D(i);
            D(i) = pmax;
            for (int j = 1; j <= n; ++j) {
                const double t = Z(j, i);
                Z(j, i) = Z(j, k);
                Z(j, k) = t;
            }
        }
    }
    fail = 0;
}

}  // namespace torva
