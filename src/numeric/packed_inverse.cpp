/*
 * Inverts a packed symmetric matrix in two stages that share one target: a Cholesky factorisation
 * fills t.out, then invert_factor overwrites that factor with the inverse. The determinant is read
 * off the factor's diagonal between the two, because the diagonal is gone afterwards. A failed
 * factorisation ends the work early with its own status and leaves logdet and det at 0.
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
        if (c1(ndiag) == 0.0) {
            // A zero pivot gives a row of zeros in the result, which avoids the division by
            // w1(irow) in the other branch.
            for (int i = irow; i <= n; ++i) {
                c1(l) = 0.0;
                l = l + i;
            }
        } else {
            // The factor's row is saved in w first, because its places in c receive the inverse.
            // Adding i moves one column right: for irow 2, position 3 is followed by 5.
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
                // Walks row icol of the inverse back from column n, leftward to the diagonal and
                // then, by symmetry, up column icol. With n 3, irow 1 and icol 2 it reads
                // positions 5 and 3 and ends at 2, the element to store.
                while (k != irow) {
                    x = x - w1(k) * c1(l);
                    k = k - 1;
                    l = l - 1;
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

namespace {

// The factorisation's part of an inversion's result.
InverseResult factored(const CholeskyResult& f) {
    InverseResult r;
    r.status = f.status;
    r.nullity = f.nullity;
    r.rmax = f.rmax;
    return r;
}

}  // namespace

InverseResult syminv(PackedMatrix a, PackedTarget t, double eta) {
    InverseResult res;
    res.status = Status::empty_matrix;
    const int n = a.n;
    if (n < 1) return res;
    res = factored(chola(a, t, eta));
    if (res.status != Status::ok) return res;
    const double* c = t.out;
    res.logdet = 0.0;
    std::size_t kd = 0;
    for (int k = 0; k < n; ++k) {
        const double ukk = c[kd];
        // The flag is needed beside -1.0, because a matrix can truly have that log determinant.
        if (ukk <= 0.0) {
            res.logdet = -1.0;
            res.nonpositive = true;
            return res;
        }
        res.logdet = res.logdet + std::log(ukk * ukk);
        kd += static_cast<std::size_t>(k) + 2;
    }
    invert_factor(t.out, n, t.work);
    return res;
}

InverseResult syminvq(PackedMatrix a, PackedTarget t, double eta) {
    InverseResult res;
    res.status = Status::empty_matrix;
    const int n = a.n;
    if (n < 1) return res;
    res = factored(cholaq(a, t, eta));
    if (res.status != Status::ok) return res;
    const double* c = t.out;
    res.det = 1.0;
    std::size_t kd = 0;
    for (int k = 0; k < n; ++k) {
        // A diagonal of 2 and 3 gives 4 * 9 = 36; a zero on it gives det 0 and the inversion still
        // runs.
        res.det = res.det * (c[kd] * c[kd]);
        kd += static_cast<std::size_t>(k) + 2;
    }
    invert_factor(t.out, n, t.work);
    return res;
}

}  // namespace torva
