#include "lowrank/correlation_start.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "lowrank/setup.h"
#include "parallel/block_sums.h"
#include "parallel/thread_team.h"
#include "start/kmeans.h"
#include "numeric/lanes.h"

namespace torva::lowrank {
namespace {

// Variables standardised at a time into the transposed panel.
constexpr int kPanel = 256;
// The panel's rows are kept in groups of kGroup; a tile of the products is
// kTileRows rows against two groups, each lane of its vectors one entry's
// sum over the panel's variables in order (-ffp-contract=off: no fused
// multiply-adds), so the plain loop's number on any vector width.
constexpr int kGroup = 8, kTileRows = 4, kTileCols = 2 * kGroup;  // the kernel's sums are named for these
// Threads for `tasks` tasks of `work` multiply-adds in all: as many as
// work_threads allows, each task counted as one of its blocks.
int task_share(double work, int tasks, const Execution& ex) {
    const long long rows = std::min<long long>(1LL << 30, static_cast<long long>(tasks) * kSumBlock);
    return work_threads(work, static_cast<int>(rows), ex);
}

// Runs body(b) for b = 0..count-1 on up to `threads` threads, each b on one.
template <class Body>
void over_blocks(int count, int threads, const Body& body) {
    if (threads <= 1 || count <= 1) {
        for (int b = 0; b < count; ++b) body(b);
        return;
    }
    std::atomic<int> next{0};
    run_team(std::min(threads, count), [&](int) {
        for (int b; (b = next.fetch_add(1)) < count;) body(b);
    });
}

// p = ((I + a) / 2) v for v n x k (row-major), kRows rows a task. As a is
// symmetric, eight rows j side by side read a's row l at columns j: each
// lane one row's sum over l in order, for eight columns of v at a time.
constexpr int kRows = 64;
void shifted_product(std::span<const double> a, int n, int k, const std::vector<double>& v,
                     std::vector<double>& p, int threads) {
    const std::size_t nu = static_cast<std::size_t>(n), ku = static_cast<std::size_t>(k);
    // v with its columns padded to whole vectors (the padding 0).
    const std::size_t kk = (ku + kGroup - 1) / kGroup * kGroup;
    std::vector<double> vp(nu * kk, 0.0);
    for (std::size_t l = 0; l < nu; ++l)
        for (std::size_t c = 0; c < ku; ++c) vp[l * kk + c] = v[l * ku + c];
    p.assign(nu * ku, 0.0);
    over_blocks((n + kRows - 1) / kRows, threads, [&](int b) {
        const int end = std::min(n, (b + 1) * kRows);
        for (int j0 = b * kRows; j0 < end; j0 += kGroup) {
            const int rows = std::min(kGroup, end - j0);
            for (std::size_t c0 = 0; c0 < kk; c0 += kGroup) {
                v8 s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {};
                for (std::size_t l = 0; l < nu; ++l) {
                    v8 x = {};
                    if (rows == kGroup) x = load8(a.data() + l * nu + static_cast<std::size_t>(j0));
                    else
                        for (int e = 0; e < rows; ++e) x[e] = a[l * nu + static_cast<std::size_t>(j0 + e)];
                    const double* vl = vp.data() + l * kk + c0;
                    s0 += vl[0] * x;
                    s1 += vl[1] * x;
                    s2 += vl[2] * x;
                    s3 += vl[3] * x;
                    s4 += vl[4] * x;
                    s5 += vl[5] * x;
                    s6 += vl[6] * x;
                    s7 += vl[7] * x;
                }
                const v8 sums[kGroup] = {s0, s1, s2, s3, s4, s5, s6, s7};
                for (int e = 0; e < rows; ++e) {
                    const std::size_t j = static_cast<std::size_t>(j0 + e);
                    for (std::size_t c = c0; c < std::min(ku, c0 + kGroup); ++c)
                        p[j * ku + c] = 0.5 * (v[j * ku + c] + sums[c - c0][e]);
                }
            }
        }
    });
}

}  // namespace

bool takes_correlation_start(int n, int p, int g) { return g >= 2 && n < p && n <= kCorrelationMaxN; }

std::vector<double> row_correlations(const CorrelationProblem& cp) {
    const Data& d = cp.data;
    const int n = d.nind, p = d.natt;
    const std::size_t nu = static_cast<std::size_t>(n);
    // Rows padded to whole tiles; the padding stays 0.
    const int nt = (n + kTileCols - 1) / kTileCols * kTileCols;
    const std::size_t ntu = static_cast<std::size_t>(nt);
    std::vector<double> gram(nu * nu, 0.0), sums(nu, 0.0), sd(static_cast<std::size_t>(p), 0.0);
    for (int k = 0; k < p; ++k) {
        const double v = cp.cvar[static_cast<std::size_t>(k)];
        sd[static_cast<std::size_t>(k)] = v > 0.0 ? std::sqrt(v) : 0.0;
    }
    const int row_tiles = nt / kTileRows;
    const int threads = task_share(0.5 * static_cast<double>(n) * n * p, row_tiles, cp.exec);
    // The panel's standardised values by groups of kGroup rows, each
    // group's values variable by variable: zt[(b * kPanel + k) * kGroup + e]
    // is row b * kGroup + e's value of the panel's variable k (the products
    // then read contiguous streams).
    const std::size_t tc = static_cast<std::size_t>(kGroup), panel = static_cast<std::size_t>(kPanel);
    std::vector<double> zt(panel * ntu, 0.0);
    for (int k0 = 0; k0 < p; k0 += kPanel) {
        const int w = std::min(kPanel, p - k0);
        for (int j = 0; j < n; ++j) {
            const double* x = d.row(j);
            double* zj = zt.data() + static_cast<std::size_t>(j / kGroup) * panel * tc + static_cast<std::size_t>(j % kGroup);
            double s = sums[static_cast<std::size_t>(j)];
            for (int k = 0; k < w; ++k) {
                const std::size_t c = static_cast<std::size_t>(k0 + k);
                const double z = sd[c] > 0.0 ? (x[c] - cp.cmean[c]) / sd[c] : 0.0;
                zj[static_cast<std::size_t>(k) * tc] = z;
                s += z;
            }
            sums[static_cast<std::size_t>(j)] = s;
        }
        // The lower triangle's tiles (and the diagonal's), a row of tiles a task.
        over_blocks(row_tiles, threads, [&](int rt) {
            const int r0 = rt * kTileRows;
            const double* zr = zt.data() + static_cast<std::size_t>(r0 / kGroup) * panel * tc +
                               static_cast<std::size_t>(r0 % kGroup);
            for (int c0 = 0; c0 < r0 + kTileRows; c0 += kTileCols) {
                const double* z0 = zt.data() + static_cast<std::size_t>(c0 / kGroup) * panel * tc;
                const double* z1 = z0 + panel * tc;
                // Named sums, so that they stay in registers.
                v8 s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
                for (int k = 0; k < w; ++k) {
                    const double* rk = zr + static_cast<std::size_t>(k) * tc;
                    const v8 x0 = load8(z0 + static_cast<std::size_t>(k) * tc);
                    const v8 x1 = load8(z1 + static_cast<std::size_t>(k) * tc);
                    s00 += rk[0] * x0;
                    s01 += rk[0] * x1;
                    s10 += rk[1] * x0;
                    s11 += rk[1] * x1;
                    s20 += rk[2] * x0;
                    s21 += rk[2] * x1;
                    s30 += rk[3] * x0;
                    s31 += rk[3] * x1;
                }
                const v8 acc[kTileRows][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
                for (int a = 0; a < kTileRows && r0 + a < n; ++a)
                    for (int b = 0; b < kTileCols && c0 + b <= r0 + a; ++b)
                        gram[static_cast<std::size_t>(r0 + a) * nu + static_cast<std::size_t>(c0 + b)] +=
                            acc[a][b / kGroup][b % kGroup];
            }
        });
    }
    // Each row about its own mean: z_j'z_l - s_j s_l / p, then scaled, in
    // place (the upper triangle from the lower).
    std::vector<double> scale(nu, 0.0);
    for (std::size_t j = 0; j < nu; ++j) {
        const double ss = gram[j * nu + j] - sums[j] * sums[j] / p;
        scale[j] = ss > 0.0 ? 1.0 / std::sqrt(ss) : 0.0;
    }
    for (std::size_t j = 0; j < nu; ++j)
        for (std::size_t l = 0; l <= j; ++l) {
            const double c = (gram[j * nu + l] - sums[j] * sums[l] / p) * scale[j] * scale[l];
            gram[j * nu + l] = c;
            gram[l * nu + j] = c;
        }
    return gram;
}

CorrelationPartition correlation_partition(const CorrelationProblem& cp, Rng& rng) {
    CorrelationPartition out;
    const int n = cp.data.nind, g = cp.g;
    const std::size_t nu = static_cast<std::size_t>(n), gu = static_cast<std::size_t>(g);
    // The affinity |r|^2 with a zero diagonal, normalised by its row sums.
    std::vector<double> a = row_correlations(cp);
    std::vector<double> deg(nu, 0.0);
    for (std::size_t j = 0; j < nu; ++j) {
        double s = 0.0;
        for (std::size_t l = 0; l < nu; ++l) {
            double& e = a[j * nu + l];
            e = l == j ? 0.0 : e * e;
            s += e;
        }
        deg[j] = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
    }
    for (std::size_t j = 0; j < nu; ++j)
        for (std::size_t l = 0; l < nu; ++l) a[j * nu + l] *= deg[j] * deg[l];
    const int threads = task_share(static_cast<double>(n) * n * std::min(n, g + 8), (n + kRows - 1) / kRows, cp.exec);
    EigenSets eig;
    const SetupReport rep = top_eigenpairs(
        1, n, g, [&](const std::vector<double>& v, int k, std::vector<double>& z) { shifted_product(a, n, k, v, z, threads); },
        eig);
    std::vector<double>().swap(a);
    out.sweeps = rep.sweeps;
    out.converged = rep.converged;
    for (const double t : eig.values) out.values.push_back(2.0 * t - 1.0);
    out.vectors = eig.vectors;
    // The embedding: each row of the top g vectors scaled to unit length.
    Data emb;
    emb.nind = n;
    emb.natt = g;
    emb.ldx = g;
    emb.x = out.vectors;
    for (std::size_t j = 0; j < nu; ++j) {
        double s = 0.0;
        for (std::size_t c = 0; c < gu; ++c) s += emb.x[j * gu + c] * emb.x[j * gu + c];
        if (s > 0.0)
            for (std::size_t c = 0; c < gu; ++c) emb.x[j * gu + c] /= std::sqrt(s);
    }
    // K-means on the embedding as it is (no standardisation).
    const std::vector<double> zeros(gu, 0.0), ones(gu, 1.0);
    double best = std::numeric_limits<double>::infinity();
    out.status = Status::kmeans_failed;
    for (int run = 0; run < kCorrelationRestarts; ++run) {
        const KmeansLabels km = kmeans_plus_labels({emb, 2, zeros, ones, cp.exec}, rng, g);
        if (static_cast<int>(km.status) > 0) continue;
        std::vector<double> centre(gu * gu, 0.0), count(gu, 0.0);
        for (std::size_t j = 0; j < nu; ++j) {
            const std::size_t i = static_cast<std::size_t>(km.labels[j]);
            count[i] += 1.0;
            for (std::size_t c = 0; c < gu; ++c) centre[i * gu + c] += emb.x[j * gu + c];
        }
        for (std::size_t i = 0; i < gu; ++i)
            for (std::size_t c = 0; c < gu; ++c) centre[i * gu + c] /= count[i];
        double wss = 0.0;
        for (std::size_t j = 0; j < nu; ++j) {
            const std::size_t i = static_cast<std::size_t>(km.labels[j]);
            for (std::size_t c = 0; c < gu; ++c) {
                const double e = emb.x[j * gu + c] - centre[i * gu + c];
                wss += e * e;
            }
        }
        if (wss < best) {
            best = wss;
            out.labels = km.labels;
            out.status = Status::ok;
        }
    }
    return out;
}

}  // namespace torva::lowrank
