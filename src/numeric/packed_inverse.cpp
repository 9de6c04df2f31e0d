/*
 * Inverts a packed symmetric matrix in three steps: its Cholesky factor is written to c, the
 * determinant is formed from the factor's diagonal, and c is then overwritten with the inverse.
 * The diagonal must be read before the last step destroys it. The two entry points differ in the
 * factorisation they call, in the form of the determinant and in whether a zero pivot stops the
 * work.
 */
#include "numeric/packed_inverse.h"

#include <cmath>

#include "numeric/packed_cholesky.h"

namespace torva {

namespace {

// AS 7: overwrites the packed Cholesky factor in c with the inverse of the
// factored matrix, from the last row upward. Positions follow the 1-based
// algorithm; c1(1) is c[0] and w1(1) is w[0].
void invert_factor(double* c, int n, double* w) {
    auto c1 = [c](long pos) -> double& { return c[pos - 1]; };
    auto w1 = [w](long pos) -> double& { return w[pos - 1]; };
    const long nn = static_cast<long>(n) * (n + 1) / 2;
    long ndiag = nn;
    for (int irow = n; irow >= 1; --irow) {
        long l = ndiag;
        // Reached only through syminvq. A zero pivot leaves a zero row and column in the result:
        // the packed matrix of ones (1, 1, 1) yields (1, 0, 0).
        if (c1(ndiag) == 0.0) {
            for (int i = irow; i <= n; ++i) {
                c1(l) = 0.0;
                l = l + i;
            }
        } else {
            // Row irow of the factor is saved first because the loop below writes the inverse over
            // the same places.
            for (int i = irow; i <= n; ++i) {
                w1(i) = c1(l);
                l = l + i;
            }
            int icol = n;
            long jcol = nn;
            long mdiag = nn;
            for (;;) {
                l = jcol;
                double x = icol == irow ? 1.0 / w1(irow) : 0.0;
                int k = n;
                while (k != irow) {
                    x = x - w1(k) * c1(l);
                    k = k - 1;
                    l = l - 1;
                    // The walk goes up column icol to its diagonal, then left along row icol, as
                    // only one triangle is stored. With n = 3 and icol = 2 it starts at 5, steps
                    // to 4 and is moved to 4 - 2 + 1 = 3.
                    if (l > mdiag) l = l - k + 1;
                }
                c1(l) = x / w1(irow);
                if (icol == irow) break;
                mdiag = mdiag - icol;
                icol = icol - 1;
                jcol = jcol - 1;
            }
        }
        ndiag = ndiag - irow;
    }
}

}  // namespace

void syminv(const double* a, int n, double* c, double* w, int& nullity, int& ier, double& rmax,
            double& logdet, double eta, bool& nonpositive) {
    nonpositive = false;
    ier = 1;
    if (n < 1) return;
    ier = 0;
    chola(a, n, c, nullity, ier, rmax, w, eta);
    if (ier != 0) return;
    logdet = 0.0;
    std::size_t kd = 0;
    for (int k = 0; k < n; ++k) {
        const double ukk = c[kd];
        if (ukk <= 0.0) {
            logdet = -1.0;
            nonpositive = true;
            return;
        }
        // Adding logarithms stays in range where the product of many small or large pivots could
        // underflow or overflow.
        logdet = logdet + std::log(ukk * ukk);
        kd += static_cast<std::size_t>(k) + 2;
    }
    invert_factor(c, n, w);
}

void syminvq(const double* a, int n, double* c, double* w, int& nullity, int& ier, double& rmax,
             double& det, double eta) {
    ier = 1;
    if (n < 1) return;
    ier = 0;
    cholaq(a, n, c, nullity, ier, rmax, w, eta);
    if (ier != 0) return;
    det = 1.0;
    std::size_t kd = 0;
    for (int k = 0; k < n; ++k) {
        det = det * (c[kd] * c[kd]);
        // The diagonal lies at 0, 2, 5, 9 and so on, each step one longer than the last.
        kd += static_cast<std::size_t>(k) + 2;
    }
    invert_factor(c, n, w);
}

}  // namespace torva
