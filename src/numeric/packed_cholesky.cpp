#include "numeric/packed_cholesky.h"

#include <cmath>

namespace torva {

namespace {

// The Cholesky step shared by both families. Packed storage by rows of the
// lower triangle is the upper triangle by columns: for each column c the loop
// runs down rows i = 0..c, k walks A and U in storage order, l walks column i
// of U (ending on its diagonal) and m walks column c above row i.
// rank_factor decides how small a diagonal remainder counts as a zero pivot,
// relative to the accumulated rounding estimate rsq.
CholeskyResult cholesky(PackedMatrix am, PackedTarget t, double eta, double rank_factor) {
    CholeskyResult res;
    res.status = Status::empty_matrix;
    const int n = am.n;
    if (n < 1) return res;
    res.status = Status::not_positive_definite;
    const double* a = am.a;
    double* u = t.out;
    double* r = t.work;
    int& nullity = res.nullity;
    double& rmax = res.rmax;
    nullity = 0;
    rmax = eta;
    r[0] = eta;
    std::size_t j = 0;  // start of column c in storage
    std::size_t k = 0;  // next element of A and U
    for (int c = 0; c < n; ++c) {
        std::size_t l = 0;
        double w = 0.0;
        double rsq = 0.0;
        for (int i = 0; i <= c; ++i) {
            w = a[k];
            if (i == c) {
                const double we = w * eta;
                rsq = we * we;
            }
            std::size_t m = j;
            for (int s = 0; s <= i; ++s) {
                if (s == i) break;
                w = w - u[l] * u[m];
                if (i == c) {
                    const double t = u[l] * u[l] * r[s];
                    rsq = rsq + t * t;
                }
                ++l;
                ++m;
            }
            // l is now the diagonal of column i
            if (i < c) {
                if (u[l] == 0.0) {
                    u[k] = 0.0;
                    if (std::fabs(w) > std::fabs(rmax * a[k])) return res;
                } else {
                    u[k] = w / u[l];
                }
                ++l;  // first element of column i + 1
            }
            ++k;
        }
        // k - 1 is the diagonal of column c, w its remainder
        const std::size_t kd = k - 1;
        rsq = std::sqrt(rsq);
        if (std::fabs(w) <= rank_factor * rsq) {
            u[kd] = 0.0;
            nullity = nullity + 1;
            // U(s, c') = 0 below a zero pivot, so r(c) only ever meets a zero
            // factor; keep it defined so stale work contents cannot leak in.
            r[c] = 0.0;
        } else {
            if (w < 0.0) return res;
            u[kd] = std::sqrt(w);
            r[c] = rsq / w;
            if (r[c] > rmax) rmax = r[c];
        }
        j = j + static_cast<std::size_t>(c) + 1;
    }
    res.status = Status::ok;
    return res;
}

}  // namespace

CholeskyResult chola(PackedMatrix a, PackedTarget t, double eta) { return cholesky(a, t, eta, 0.5); }

CholeskyResult cholaq(PackedMatrix a, PackedTarget t, double eta) { return cholesky(a, t, eta, 5.0); }

}  // namespace torva
