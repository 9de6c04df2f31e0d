/*
 * Finds the nearest centre of many observations at once by squared distance, sixteen observations
 * against four centres per step, and prepares the data for that. block_winners expects
 * standardised values in the by-variable layout that transpose_rows writes, with the centres laid
 * out the same way. The row helpers take eight values at a time and finish the remainder singly
 * with the same arithmetic. Nothing is kept between calls; results go into the caller's arrays.
 */
#include "start/kmeans_block.h"

#include <algorithm>

#include "numeric/lanes.h"

namespace torva {

void transpose_rows(const double* z, int nb, int p, double* zt, std::size_t pitch) {
    const std::size_t pu = static_cast<std::size_t>(p);
    // With nb = 21, whole is 16: two vector passes, then rows 16 to 20 one by one.
    const int whole = nb / 8 * 8;
    // Eight rows at a time, each store a whole line.
    for (int r = 0; r < whole; r += 8) {
        const double* zr = z + static_cast<std::size_t>(r) * pu;
        for (std::size_t j = 0; j < pu; ++j) {
            const v8 col = {zr[j],          zr[pu + j],     zr[2 * pu + j], zr[3 * pu + j],
                            zr[4 * pu + j], zr[5 * pu + j], zr[6 * pu + j], zr[7 * pu + j]};
            store8(zt + j * pitch + static_cast<std::size_t>(r), col);
        }
    }
    for (int r = whole; r < nb; ++r)
        for (std::size_t j = 0; j < pu; ++j) zt[j * pitch + static_cast<std::size_t>(r)] = z[static_cast<std::size_t>(r) * pu + j];
}

void standardise_row(const double* x, const double* cmean, const double* sd, int p, double* z) {
    int j = 0;
    for (; j + 8 <= p; j += 8) store8(z + j, (load8(x + j) - load8(cmean + j)) / load8(sd + j));
    for (; j < p; ++j) z[j] = (x[j] - cmean[j]) / sd[j];
}

void running_mean(double* a, const double* z, double n, int p) {
    const double n1 = n + 1.0;
    int j = 0;
    // A mean of 2 over n = 3 taking z = 6 becomes (2 * 3 + 6) / 4 = 3.
    for (; j + 8 <= p; j += 8) store8(a + j, (load8(a + j) * n + load8(z + j)) / n1);
    for (; j < p; ++j) a[j] = (a[j] * n + z[j]) / n1;
}

void block_winners(int g, int p, const double* zt, std::size_t pitch, int nb, const double* ct, std::size_t gpad,
                   int* nearest) {
    double best[kWinnerRows], sums[kWinnerCentres][kWinnerRows];
    int best_k[kWinnerRows];
    for (int j0 = 0; j0 < nb; j0 += kWinnerRows) {
        const int rows = std::min(kWinnerRows, nb - j0);
        for (int k0 = 0; k0 < g; k0 += kWinnerCentres) {
            // Each lane one observation's sum over the variables in order.
            v8 a0[kWinnerCentres] = {}, a1[kWinnerCentres] = {};
            const double* z = zt + j0;
            const double* c = ct + k0;
            for (int j = 0; j < p; ++j, z += pitch, c += gpad) {
                // All sixteen columns are read even when fewer rows remain, so the padding of zt
                // must be readable; the comparison below ignores those lanes.
                const v8 z0 = load8(z), z1 = load8(z + 8);
                for (int t = 0; t < kWinnerCentres; ++t) {
                    const v8 d0 = z0 - c[t], d1 = z1 - c[t];
                    a0[t] += d0 * d0;
                    a1[t] += d1 * d1;
                }
            }
            for (int t = 0; t < kWinnerCentres; ++t) {
                store8(sums[t], a0[t]);
                store8(sums[t] + 8, a1[t]);
            }
            // With g = 6 the second step has w = 2: the padding centres 6 and 7 are summed but
            // cannot win.
            const int w = std::min(kWinnerCentres, g - k0);
            for (int r = 0; r < rows; ++r)
                for (int t = 0; t < w; ++t) {
                    // Centre 0 is taken unconditionally, which gives best[r] its first value.
                    const double d = sums[t][r];
                    // A later centre wins ties.
                    if (k0 + t == 0 || d <= best[r]) {
                        best[r] = d;
                        best_k[r] = k0 + t;
                    }
                }
        }
        std::copy_n(best_k, rows, nearest + j0);
    }
}

}  // namespace torva
