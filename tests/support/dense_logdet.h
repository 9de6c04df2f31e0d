// log |det a| of a dense n x n matrix (row-major, taken by value) by Gaussian
// elimination with partial pivoting: an independent check of the packed
// routines' determinants in the tests.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace torva::testing {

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

}  // namespace torva::testing
