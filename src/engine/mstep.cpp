#include "engine/mstep.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>

#include "engine/estep.h"
#include "engine/tfree.h"
#include "textio/units.h"

// The four-double vector type below is passed between inline helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace torva {
namespace {

// Four doubles operated on element by element: every element goes through
// exactly the operations, in exactly the order, of the scalar expression.
typedef double vec4 __attribute__((vector_size(32)));
// The same, for loads and stores at any double-aligned address; a vector of
// doubles may alias doubles (and nothing else).
typedef double vec4u __attribute__((vector_size(32), aligned(8)));
inline vec4 load4(const double* p) { return *reinterpret_cast<const vec4u*>(p); }
inline void store4(double* p, vec4 v) { *reinterpret_cast<vec4u*>(p) = v; }

// Observations per block: the accumulators of a share's entries take the
// terms of a block of observations one after the other, in observation
// order, while they are held in registers; the block's data and deviations
// stay in the thread's first-level cache meanwhile.
constexpr int kMuBlock = 256;
constexpr int kVarBlock = 64;

inline int pad4(int w) { return (w + 3) / 4 * 4; }
inline std::size_t row_start(int k) { return static_cast<std::size_t>(k) * (k + 1) / 2; }

// Share boundaries for items of the given costs, dealt in order into
// nshares contiguous runs: an item goes to the share in which the middle of
// its cost falls. first[t] is the first item of share t, first[nshares] the
// item count.
std::vector<int> deal(const std::vector<double>& cost, int nshares) {
    double total = 0.0;
    for (double c : cost) total += c;
    std::vector<int> first(static_cast<std::size_t>(nshares) + 1, static_cast<int>(cost.size()));
    first[0] = 0;
    double done = 0.0;
    int share = 0;
    for (std::size_t t = 0; t < cost.size(); ++t) {
        const double mid = done + cost[t] / 2.0;
        while (share + 1 < nshares && mid >= total * (share + 1) / nshares)
            first[static_cast<std::size_t>(++share)] = static_cast<int>(t);
        done += cost[t];
    }
    return first;
}

// Next free accumulator offset that starts a new cache line (so that no two
// shares write to the same line).
inline std::size_t new_line(std::size_t at) { return (at + 7) / 8 * 8 + 8; }

// Mean sums of a tile (variables k0..k0+3 of component i, fewer at the end
// of a row) over observations j0..j1-1: acc += x(j, k) tau(j, i) u(j, i).
// Normal components have every u = 1.0, and a product with 1.0 is exact, so
// it is left out (Weights false).
template <bool Weights>
void mu_tile(const State& s, int g, const double* tau, const MstepTile& t, int j0, int j1,
             double* acc) {
    const int G = s.G;
    const int w = std::min(4, s.natt - t.k0);
    const std::size_t ldx = static_cast<std::size_t>(s.ldx);
    const double* x = s.x.data() + t.k0;
    if (w == 4) {
        vec4 v = load4(acc);
        for (int j = j0; j < j1; ++j) {
            const double ti = tau[static_cast<std::size_t>(j) * g + t.i];
            const vec4 xj = load4(x + j * ldx);
            if (Weights)
                v += xj * ti * s.u[static_cast<std::size_t>(j) * G + t.i];
            else
                v += xj * ti;
        }
        store4(acc, v);
    } else {
        for (int j = j0; j < j1; ++j) {
            const double ti = tau[static_cast<std::size_t>(j) * g + t.i];
            const double* xj = x + j * ldx;
            if (Weights) {
                const double ui = s.u[static_cast<std::size_t>(j) * G + t.i];
                for (int k = 0; k < w; ++k) acc[k] += xj[k] * ti * ui;
            } else {
                for (int k = 0; k < w; ++k) acc[k] += xj[k] * ti;
            }
        }
    }
}

// Deviations of observations j0..j0+nb-1 from the new mean of component i:
// d = x_j - mu_i for the variables [k_begin, k_end) and e = c d for
// [l_begin, l_end) (zero from p on), with c = tau u / a_i (tau / a_i for
// normal components, whose u is 1.0); row jj of stride S, indexed by the
// variable.
template <bool Weights>
void block_deviations(const State& s, const double* tau, int g, double ai, const MstepSegment& sg,
                      int j0, int nb, std::size_t S, double* d, double* e) {
    const int p = s.natt;
    const double* mi = s.xmu.data() + static_cast<std::size_t>(sg.i) * p;
    const int kb = sg.k_begin, ke = sg.k_end, lb = sg.l_begin, le = sg.l_end;
    const int lend = std::min(le, p);
    const std::size_t ldx = static_cast<std::size_t>(s.ldx);
    const double* x = s.x.data() + static_cast<std::size_t>(j0) * ldx;
    for (int jj = 0; jj < nb; ++jj) {
        const std::size_t j = static_cast<std::size_t>(j0 + jj);
        const double tij = tau[j * g + sg.i];
        const double c = Weights ? tij * s.u[j * s.G + sg.i] / ai : tij / ai;
        const double* xj = x + jj * ldx;
        double* dj = d + jj * S;
        double* ej = e + jj * S;
        int k = kb;
        for (; k + 4 <= ke; k += 4) store4(dj + k, load4(xj + k) - load4(mi + k));
        for (; k < ke; ++k) dj[k] = xj[k] - mi[k];
        int l = lb;
        for (; l + 4 <= lend; l += 4) store4(ej + l, c * (load4(xj + l) - load4(mi + l)));
        for (; l < lend; ++l) ej[l] = c * (xj[l] - mi[l]);
        for (; l < le; ++l) ej[l] = 0.0;
    }
}

// Covariance sums of one tile over the nb observations of a block: rows
// k0..k0+R-1 by columns l0..l0+4V-1, acc(k, l) += e_l d_k, in observation
// order; (row r, column l0 + x) at acc[r V 4 + x]. Entries with l > k are
// formed but never read.
template <int R, int V>
void var_kernel(const double* d, const double* e, std::size_t S, int nb, int k0, int l0,
                double* acc) {
    vec4 a[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) a[r][v] = load4(acc + (r * V + v) * 4);
    for (int jj = 0; jj < nb; ++jj) {
        const double* ej = e + jj * S + l0;
        const double* dj = d + jj * S + k0;
        vec4 ev[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) ev[v] = load4(ej + 4 * v);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const double dk = dj[r];
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) a[r][v] += ev[v] * dk;
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) store4(acc + (r * V + v) * 4, a[r][v]);
}

template <int V>
void var_kernel_rows(int R, const double* d, const double* e, std::size_t S, int nb, int k0,
                     int l0, double* acc) {
    switch (R) {
        case 1: var_kernel<1, V>(d, e, S, nb, k0, l0, acc); break;
        case 2: var_kernel<2, V>(d, e, S, nb, k0, l0, acc); break;
        case 3: var_kernel<3, V>(d, e, S, nb, k0, l0, acc); break;
        default: var_kernel<4, V>(d, e, S, nb, k0, l0, acc); break;
    }
}

std::size_t var_slots(const MstepTile& t) { return static_cast<std::size_t>(t.rows) * t.vecs * 4; }

}  // namespace

void MstepWork::size(int n, int g, int p) {
    nthreads = fit_threads(n, g, p);
    std::size_t at = 0;

    // Mean tiles, four variables by four, each over the components.
    mu_tiles.clear();
    for (int k0 = 0; k0 < p; k0 += 4)
        for (int i = 0; i < g; ++i) {
            MstepTile t;
            t.i = i;
            t.k0 = k0;
            mu_tiles.push_back(t);
        }
    mu_first = deal(std::vector<double>(mu_tiles.size(), 1.0), nthreads);
    for (int sh = 0; sh < nthreads; ++sh) {
        at = new_line(at);
        for (int t = mu_first[sh]; t < mu_first[sh + 1]; ++t) {
            mu_tiles[static_cast<std::size_t>(t)].acc = at;
            at += 4;
        }
    }

    // Covariance tiles: per component, blocks of four packed rows, each cut
    // into groups of eight columns (the last of four) up to its last row;
    // each costs its sums plus the forming of its deviations.
    var_tiles.clear();
    std::vector<double> cost;
    for (int i = 0; i < g; ++i)
        for (int k0 = 0; k0 < p; k0 += 4) {
            const int rows = std::min(4, p - k0);
            const int vecs = pad4(k0 + rows) / 4;
            for (int v = 0; v < vecs; v += 2) {
                MstepTile t;
                t.i = i;
                t.k0 = k0;
                t.rows = rows;
                t.l0 = 4 * v;
                t.vecs = std::min(2, vecs - v);
                var_tiles.push_back(t);
                cost.push_back(static_cast<double>(4 * rows * t.vecs + 2 * rows + 4 * t.vecs));
            }
        }
    const std::vector<int> first = deal(cost, nthreads);
    var_segments.clear();
    var_first.assign(static_cast<std::size_t>(nthreads) + 1, 0);
    for (int sh = 0; sh < nthreads; ++sh) {
        var_first[static_cast<std::size_t>(sh)] = static_cast<int>(var_segments.size());
        at = new_line(at);
        for (int t = first[sh]; t < first[sh + 1]; ++t) {
            MstepTile& tile = var_tiles[static_cast<std::size_t>(t)];
            tile.acc = at;
            at += var_slots(tile);
            if (var_segments.size() == static_cast<std::size_t>(var_first[sh]) ||
                var_segments.back().i != tile.i) {
                MstepSegment sg;
                sg.i = tile.i;
                sg.tile_begin = t;
                sg.k_begin = tile.k0;
                sg.l_begin = tile.l0;
                var_segments.push_back(sg);
            }
            MstepSegment& sg = var_segments.back();
            sg.tile_end = t + 1;
            sg.k_end = tile.k0 + tile.rows;
            sg.l_begin = std::min(sg.l_begin, tile.l0);
            sg.l_end = std::max(sg.l_end, tile.l0 + 4 * tile.vecs);
        }
    }
    var_first[static_cast<std::size_t>(nthreads)] = static_cast<int>(var_segments.size());
    acc.assign(new_line(at), 0.0);

    stride = static_cast<std::size_t>(pad4(p));
    dev_share = (2 * static_cast<std::size_t>(kVarBlock) * stride + 7) / 8 * 8 + 8;
    dev.assign(dev_share * static_cast<std::size_t>(nthreads), 0.0);
}

void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts& faopts, int& ier, std::span<double> a, std::span<double> b) {
    MstepWork work;
    work.size(s.nind, g, s.natt);
    mstep(s, g, tau, xmahal, faopts, ier, a, b, work);
}

void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts&, int& ier, std::span<double> a, std::span<double> b, MstepWork& work) {
    // Warnings of the preceding E-step are discarded here.
    ier = 0;
    calc_t(s, g, tau, a, b, xmahal, ier);
    if (ier != 0) return;
    calc_xmu(s, g, tau, b, work);
    calc_xvar(s, g, tau, a, work);
}

void calc_t(State& s, int g, std::span<const double> tau, std::span<double> a, std::span<double> b,
            std::span<const double> xmahal, int& ier) {
    const int n = s.nind;
    const int G = s.G;
    const double p = static_cast<double>(s.natt);
    const bool normal = s.irobust == 0;
    const double* xuu = s.xuu.data();
    double* u = s.u.data();
    auto weights = [&](int j) {
        double* uj = u + static_cast<std::size_t>(j) * G;
        if (normal) {
            for (int i = 0; i < g; ++i) uj[i] = 1.0;
        } else {
            const double* mj = xmahal.data() + static_cast<std::size_t>(j) * g;
            for (int i = 0; i < g; ++i) uj[i] = (xuu[i] + p) / (mj[i] + xuu[i]);
        }
    };
    const int team = fit_threads(n, g, s.natt);
    if (team == 1) {
        // One sweep: each component's sums still run over the observations
        // in order.
        std::fill_n(a.data(), g, 0.0);
        std::fill_n(b.data(), g, 0.0);
        for (int j = 0; j < n; ++j) {
            weights(j);
            const double* tj = tau.data() + static_cast<std::size_t>(j) * g;
            const double* uj = u + static_cast<std::size_t>(j) * G;
            if (normal) {
                for (int i = 0; i < g; ++i) a[i] += tj[i];
            } else {
                for (int i = 0; i < g; ++i) {
                    b[i] += tj[i] * uj[i];
                    a[i] += tj[i];
                }
            }
        }
        if (normal) std::copy_n(a.data(), g, b.data());
    } else {
#pragma omp parallel num_threads(team)
        {
            // The weights of the observations, independent of each other.
#pragma omp for schedule(static)
            for (int j = 0; j < n; ++j) weights(j);
            // a_i and b_i, each summed over the observations in order.
#pragma omp for schedule(static)
            for (int i = 0; i < g; ++i) {
                double ai = 0.0, bi = 0.0;
                for (int j = 0; j < n; ++j) {
                    const double tji = tau[static_cast<std::size_t>(j) * g + i];
                    if (!normal) bi += tji * u[static_cast<std::size_t>(j) * G + i];
                    ai += tji;
                }
                a[i] = ai;
                b[i] = normal ? ai : bi;
            }
        }
    }
    // Estimated degrees of freedom, from the weights just formed (they are
    // not recomputed with the new nu).
    if (s.irobust >= 2 && s.irobust <= 4) tfree(s, n, s.natt, g, tau);
    for (int i = 0; i < g; ++i) {
        // A component without posterior weight has no weight; under t
        // components its t-weights are then not numbers and b is NaN, not 0,
        // so the plain sum a is tested as well.
        if (b[i] == 0.0 || a[i] == 0.0) {
            ier = 22;
            Record r1;
            r1 << "  Problem: No points allocated to compon." << (i + 1);
            report(r1);
            Record r2;
            r2 << "           during EM iteration ";
            report(r2);
            return;
        }
        s.t[i] = a[i] / n;
    }
}

void calc_xmu(State& s, int g, std::span<const double> tau, std::span<const double> b) {
    MstepWork work;
    work.size(s.nind, g, s.natt);
    calc_xmu(s, g, tau, b, work);
}

void calc_xmu(State& s, int g, std::span<const double> tau, std::span<const double> b,
              MstepWork& work) {
    const int n = s.nind;
    const int p = s.natt;
    const int T = work.nthreads;
    const double* tj = tau.data();
    const bool weights = s.irobust != 0;
#pragma omp parallel for schedule(static) num_threads(T)
    for (int sh = 0; sh < T; ++sh) {
        const int t0 = work.mu_first[sh], t1 = work.mu_first[sh + 1];
        for (int t = t0; t < t1; ++t) std::fill_n(work.acc.data() + work.mu_tiles[t].acc, 4, 0.0);
        for (int j0 = 0; j0 < n; j0 += kMuBlock) {
            const int j1 = std::min(n, j0 + kMuBlock);
            for (int t = t0; t < t1; ++t) {
                const MstepTile& tile = work.mu_tiles[static_cast<std::size_t>(t)];
                double* acc = work.acc.data() + tile.acc;
                if (weights)
                    mu_tile<true>(s, g, tj, tile, j0, j1, acc);
                else
                    mu_tile<false>(s, g, tj, tile, j0, j1, acc);
            }
        }
        for (int t = t0; t < t1; ++t) {
            const MstepTile& tile = work.mu_tiles[static_cast<std::size_t>(t)];
            const double* acc = work.acc.data() + tile.acc;
            double* mi = s.xmu.data() + static_cast<std::size_t>(tile.i) * p;
            const int w = std::min(4, p - tile.k0);
            for (int k = 0; k < w; ++k) mi[tile.k0 + k] = acc[k] / b[tile.i];
        }
    }
}

void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a) {
    MstepWork work;
    work.size(s.nind, g, s.natt);
    calc_xvar(s, g, tau, a, work);
}

void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a,
               MstepWork& work) {
    const int n = s.nind;
    const std::size_t pp = s.pp();
    const std::size_t S = work.stride;
    const int T = work.nthreads;
    const bool weights = s.irobust != 0;
    const double* tj = tau.data();
    // Every element of xvar starts from 0 (rows beyond g stay so); the first
    // g rows receive the sums below.
    std::fill(s.xvar.begin(), s.xvar.end(), 0.0);
    // Each share sweeps all the observations for its tiles, block by block,
    // and then writes its entries (l, k), l <= k, into xvar.
#pragma omp parallel for schedule(static) num_threads(T)
    for (int sh = 0; sh < T; ++sh) {
        const MstepSegment* seg = work.var_segments.data() + work.var_first[sh];
        const MstepSegment* end = work.var_segments.data() + work.var_first[sh + 1];
        double* acc = work.acc.data();
        for (const MstepSegment* sg = seg; sg != end; ++sg)
            for (int t = sg->tile_begin; t < sg->tile_end; ++t)
                std::fill_n(acc + work.var_tiles[t].acc, var_slots(work.var_tiles[t]), 0.0);
        double* d =
            work.dev.data() + static_cast<std::size_t>(omp_get_thread_num()) * work.dev_share;
        double* e = d + static_cast<std::size_t>(kVarBlock) * S;
        for (int j0 = 0; j0 < n; j0 += kVarBlock) {
            const int nb = std::min(kVarBlock, n - j0);
            for (const MstepSegment* sg = seg; sg != end; ++sg) {
                if (weights)
                    block_deviations<true>(s, tj, g, a[sg->i], *sg, j0, nb, S, d, e);
                else
                    block_deviations<false>(s, tj, g, a[sg->i], *sg, j0, nb, S, d, e);
                for (int t = sg->tile_begin; t < sg->tile_end; ++t) {
                    const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
                    double* at = acc + tile.acc;
                    if (tile.vecs == 2)
                        var_kernel_rows<2>(tile.rows, d, e, S, nb, tile.k0, tile.l0, at);
                    else
                        var_kernel_rows<1>(tile.rows, d, e, S, nb, tile.k0, tile.l0, at);
                }
            }
        }
        for (const MstepSegment* sg = seg; sg != end; ++sg) {
            double* vi = s.xvar.data() + static_cast<std::size_t>(sg->i) * pp;
            for (int t = sg->tile_begin; t < sg->tile_end; ++t) {
                const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
                const double* at = acc + tile.acc;
                for (int r = 0; r < tile.rows; ++r) {
                    const int k = tile.k0 + r;
                    const int lend = std::min(tile.l0 + 4 * tile.vecs, k + 1);
                    for (int l = tile.l0; l < lend; ++l)
                        vi[row_start(k) + l] = at[r * 4 * tile.vecs + (l - tile.l0)];
                }
            }
        }
    }
    if (s.ncov == 1) {
        // One covariance matrix for all components: weighted by a_i and
        // divided by n itself (not by the sum of the a_i, which is smaller
        // when some observations had zero density everywhere).
        double* v0 = s.xvar.data();
        for (std::size_t r = 0; r < pp; ++r) {
            double sum = 0.0;
            for (int i = 0; i < g; ++i) sum += s.xvar[static_cast<std::size_t>(i) * pp + r] * a[i];
            v0[r] = sum / n;
        }
        for (int i = 1; i < g; ++i)
            std::copy(v0, v0 + pp, s.xvar.data() + static_cast<std::size_t>(i) * pp);
    }
}

}  // namespace torva
