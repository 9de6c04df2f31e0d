// Dense-matrix checks of the packed factor-model routines in the tests:
// log |det a| by Gaussian elimination with partial pivoting, the implied
// covariance B B' + D of one component, and how far a packed inverse times a
// dense matrix is from the identity.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/model_state.h"

namespace torva::testing {

// a: dense n x n, row-major, taken by value.
inline double dense_logdet(std::vector<double> a, int n) {
    double ld = 0.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
        ld += std::log(std::fabs(a[c * n + c]));
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
        }
    }
    return ld;
}

// B B' + D of component i (xb g x p x q, xd g x p), dense p x p row-major.
inline std::vector<double> dense_sigma(const std::vector<double>& xb, const std::vector<double>& xd,
                                       int i, int p, int q) {
    std::vector<double> m(static_cast<std::size_t>(p) * p, 0.0);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < p; ++k) {
            for (int l = 0; l < q; ++l) m[j * p + k] += xb[(i * p + j) * q + l] * xb[(i * p + k) * q + l];
            if (j == k) m[j * p + k] += xd[i * p + j];
        }
    return m;
}

// max |C_i sig - I| with C_i row i of the packed inverses xvinv.
inline double inverse_error(const std::vector<double>& xvinv, int i, int p,
                            const std::vector<double>& sig) {
    const std::size_t pp = packed_size(p);
    double worst = 0.0;
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < p; ++k) {
            double v = 0.0;
            for (int m = 0; m < p; ++m) v += xvinv[i * pp + ic(j, m)] * sig[m * p + k];
            worst = std::max(worst, std::fabs(v - (j == k ? 1.0 : 0.0)));
        }
    return worst;
}

}  // namespace torva::testing
