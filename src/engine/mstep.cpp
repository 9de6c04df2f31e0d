#include "engine/mstep.h"

#include <algorithm>
#include <cstddef>

#include "engine/estep.h"
#include "parallel/block_sums.h"
#include "parallel/team.h"
#include "engine/tfree.h"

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

inline int pad4(int w) { return (w + 3) / 4 * 4; }

// Observations whose deviations the covariance sums form at a time: a
// tile's accumulators take their terms one after the other, in observation
// order, while they are held in registers, and the deviations stay in the
// first-level cache.
constexpr int kVarSub = 64;

inline std::size_t row_start(int k) { return static_cast<std::size_t>(k) * (k + 1) / 2; }

// Mean sums of a tile (variables k0..k0+w-1 of component i: V full vectors
// of four, then w - 4V single variables) over observations j0..j1-1:
// acc += x(j, k) tau(j, i) u(j, i). Normal components have every u = 1.0,
// and a product with 1.0 is exact, so it is left out (Weights false).
template <bool Weights, int V>
void mu_kernel(const Data& data, const Model& model, int g, const double* tau, const MstepTile& t, int j0, int j1,
               double* acc) {
    const int G = model.G;
    const int tail = t.rows - 4 * V;
    const std::size_t ldx = static_cast<std::size_t>(data.ldx);
    const double* x = data.values() + t.k0;
    vec4 v[V > 0 ? V : 1];
#pragma GCC unroll 4
    for (int q = 0; q < V; ++q) v[q] = load4(acc + 4 * q);
    double* at = acc + 4 * V;
    for (int j = j0; j < j1; ++j) {
        const double ti = tau[static_cast<std::size_t>(j) * g + t.i];
        const double* xj = x + j * ldx;
        if (Weights) {
            const double ui = model.u[static_cast<std::size_t>(j) * G + t.i];
#pragma GCC unroll 4
            for (int q = 0; q < V; ++q) v[q] += load4(xj + 4 * q) * ti * ui;
            for (int k = 0; k < tail; ++k) at[k] += xj[4 * V + k] * ti * ui;
        } else {
#pragma GCC unroll 4
            for (int q = 0; q < V; ++q) v[q] += load4(xj + 4 * q) * ti;
            for (int k = 0; k < tail; ++k) at[k] += xj[4 * V + k] * ti;
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < V; ++q) store4(acc + 4 * q, v[q]);
}

template <bool Weights>
void mu_tile(const Data& data, const Model& model, int g, const double* tau, const MstepTile& t, int j0, int j1,
             double* acc) {
    switch (t.rows / 4) {
        case 0: mu_kernel<Weights, 0>(data, model, g, tau, t, j0, j1, acc); break;
        case 1: mu_kernel<Weights, 1>(data, model, g, tau, t, j0, j1, acc); break;
        case 2: mu_kernel<Weights, 2>(data, model, g, tau, t, j0, j1, acc); break;
        case 3: mu_kernel<Weights, 3>(data, model, g, tau, t, j0, j1, acc); break;
        default: mu_kernel<Weights, 4>(data, model, g, tau, t, j0, j1, acc); break;
    }
}

// Deviations of observations j0..j0+nb-1 from the new mean of component i:
// d = x_j - mu_i and e = c d for all p variables (e zero from p up to the
// next multiple of four), with c = tau u / a_i (tau / a_i for normal
// components, whose u is 1.0). The variables go in groups of four, each
// group of the block contiguous: variable k of observation jj at
// (k / 4) Q + 4 jj + k % 4, with Q = 4 J the doubles of a group, so that a
// tile reads just the groups of its rows and columns.
template <bool Weights>
void block_deviations(const Data& data, const Model& model, const double* tau, int g, int i, double ai, int j0, int nb,
                      std::size_t Q, double* d, double* e) {
    const int p = data.natt;
    const double* mi = model.xmu.data() + static_cast<std::size_t>(i) * p;
    const std::size_t ldx = static_cast<std::size_t>(data.ldx);
    const double* x = data.values() + static_cast<std::size_t>(j0) * ldx;
    for (int jj = 0; jj < nb; ++jj) {
        const std::size_t j = static_cast<std::size_t>(j0 + jj);
        const double tij = tau[j * g + i];
        const double c = Weights ? tij * model.u[j * model.G + i] / ai : tij / ai;
        const double* xj = x + jj * ldx;
        double* dj = d + 4 * static_cast<std::size_t>(jj);
        double* ej = e + 4 * static_cast<std::size_t>(jj);
        int k = 0;
        for (; k + 4 <= p; k += 4, dj += Q, ej += Q) {
            store4(dj, load4(xj + k) - load4(mi + k));
            store4(ej, c * (load4(xj + k) - load4(mi + k)));
        }
        if (k < p) {
            int r = 0;
            for (; k < p; ++k, ++r) {
                dj[r] = xj[k] - mi[k];
                ej[r] = c * (xj[k] - mi[k]);
            }
            for (; r < 4; ++r) ej[r] = 0.0;
        }
    }
}

// Covariance sums of one tile over the nb observations of a block: rows
// k0..k0+R-1 by columns l0..l0+4V-1, acc(k, l) += e_l d_k, in observation
// order; (row r, column l0 + x) at acc[r V 4 + x]. Entries with l > k are
// formed but never read.
template <int R, int V>
void var_kernel(const double* d, const double* e, std::size_t Q, int nb, int k0, int l0,
                double* acc) {
    vec4 a[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) a[r][v] = load4(acc + (r * V + v) * 4);
    const double* dg = d + static_cast<std::size_t>(k0 / 4) * Q;
    const double* eg = e + static_cast<std::size_t>(l0 / 4) * Q;
    for (int jj = 0; jj < nb; ++jj) {
        const double* dj = dg + 4 * jj;
        const double* ej = eg + 4 * jj;
        vec4 ev[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) ev[v] = load4(ej + v * Q);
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
void var_kernel_rows(int R, const double* d, const double* e, std::size_t Q, int nb, int k0,
                     int l0, double* acc) {
    switch (R) {
        case 1: var_kernel<1, V>(d, e, Q, nb, k0, l0, acc); break;
        case 2: var_kernel<2, V>(d, e, Q, nb, k0, l0, acc); break;
        case 3: var_kernel<3, V>(d, e, Q, nb, k0, l0, acc); break;
        default: var_kernel<4, V>(d, e, Q, nb, k0, l0, acc); break;
    }
}

std::size_t var_slots(const MstepTile& t) { return static_cast<std::size_t>(t.rows) * t.vecs * 4; }

// The t-weights of observation j: (nu_i + p) / (delta_ji + nu_i), or 1.0
// for normal components (nothing stored when their u is left empty).
inline void weights_of(const Data& data, Model& model, int g, std::span<const double> xmahal, int j) {
    if (model.irobust == 0 && model.u.empty()) return;  // every weight 1, none stored
    double* uj = model.u.data() + static_cast<std::size_t>(j) * model.G;
    if (model.irobust == 0) {
        for (int i = 0; i < g; ++i) uj[i] = 1.0;
    } else {
        const double p = static_cast<double>(data.natt);
        const double* xuu = model.xuu.data();
        const double* mj = xmahal.data() + static_cast<std::size_t>(j) * g;
        for (int i = 0; i < g; ++i) uj[i] = (xuu[i] + p) / (mj[i] + xuu[i]);
    }
}

// The mean sums of one tile over observations j0..j0+nb-1.
inline void mean_step(const Data& data, const Model& model, int g, const double* tau, const MstepTile& tile, int j0,
                      int nb, double* acc) {
    if (model.irobust != 0)
        mu_tile<true>(data, model, g, tau, tile, j0, j0 + nb, acc);
    else
        mu_tile<false>(data, model, g, tau, tile, j0, j0 + nb, acc);
}

// The partial sums of observations j0..j0+nb-1 in the layout of mean_sums:
// their t-weights (into model.u), a_i = sum tau, b_i = sum tau u (a_i alone
// for normal components), then the mean sums from those weights.
void mean_block(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> xmahal,
                int j0, int nb, double* part, const MstepWork& work) {
    const int p = data.natt;
    const int G = model.G;
    const bool normal = model.irobust == 0;
    for (int j = j0; j < j0 + nb; ++j) weights_of(data, model, g, xmahal, j);
    for (int i = 0; i < g; ++i) {
        double* at = part + static_cast<std::size_t>(i) * (p + 2);
        double ai = at[0], bi = at[1];
        for (int j = j0; j < j0 + nb; ++j) {
            const double tji = tau[static_cast<std::size_t>(j) * g + i];
            if (!normal) bi += tji * model.u[static_cast<std::size_t>(j) * G + i];
            ai += tji;
        }
        at[0] = ai;
        at[1] = bi;
    }
    for (const MstepTile& tile : work.mu_tiles) mean_step(data, model, g, tau.data(), tile, j0, nb, part + tile.acc);
}

// a_i and b_i from sums in the layout of mean_sums (b_i = a_i for normal
// components, whose b_i slot is not summed).
void take_ab(const Model& model, int g, int p, const double* sums, std::span<double> a, std::span<double> b) {
    const bool normal = model.irobust == 0;
    const std::size_t w = static_cast<std::size_t>(p) + 2;
    for (int i = 0; i < g; ++i) {
        const double* ab = sums + static_cast<std::size_t>(i) * w;
        a[i] = ab[0];
        b[i] = normal ? ab[0] : ab[1];
    }
}

// The proportions, degrees of freedom and the test for a component without
// weight, once a_i and b_i are summed.
void calc_t_finish(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
                   std::span<const double> b, int& ier, StepFailure& failure);
void mean_division(const Data& data, Model& model, std::span<const double> b, const double* sums,
                   const MstepWork& work);

}  // namespace

std::size_t mstep_sums_width(int g, int p) {
    return static_cast<std::size_t>(g) * (static_cast<std::size_t>(p) + 2);
}

void MstepWork::size(int n, int g, int p, const Execution& ex) {
    nthreads = fit_threads(n, g, p, ex);

    // Mean tiles: up to sixteen variables of one component (four
    // independent sums per observation read), within component i's
    // i (p + 2) + 2 onwards.
    constexpr int kMuWidth = 16;
    mu_tiles.clear();
    for (int i = 0; i < g; ++i) {
        for (int k0 = 0; k0 < p; k0 += kMuWidth) {
            MstepTile t;
            t.i = i;
            t.k0 = k0;
            t.rows = std::min(kMuWidth, p - k0);
            t.acc = static_cast<std::size_t>(i) * (p + 2) + 2 + k0;
            mu_tiles.push_back(t);
        }
    }
    mean_sums.size(mstep_sums_width(g, p), nthreads);
    formed.assign(mstep_sums_width(g, p), 0.0);

    // Covariance tiles: per component, blocks of four packed rows, each cut
    // into groups of eight columns (the last of four) up to its last row.
    std::size_t at = 0;
    var_tiles.clear();
    var_first.assign(static_cast<std::size_t>(g) + 1, 0);
    for (int i = 0; i < g; ++i) {
        var_first[static_cast<std::size_t>(i)] = static_cast<int>(var_tiles.size());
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
                t.acc = at;
                at += var_slots(t);
                var_tiles.push_back(t);
            }
        }
    }
    var_first[static_cast<std::size_t>(g)] = static_cast<int>(var_tiles.size());
    var_sums.size(at, nthreads);
    sums_ready = false;

    stride = static_cast<std::size_t>(pad4(p));
    dev_share = thread_share(2 * static_cast<std::size_t>(kVarSub) * stride);
    dev.assign(dev_share * static_cast<std::size_t>(nthreads), 0.0);
}

Status mstep(const Data& data, Model& model, const MstepInput& in, std::span<double> a, std::span<double> b) {
    MstepWork work;
    work.size(data.nind, in.g, data.natt, Execution{});
    return mstep(data, model, in, a, b, work);
}

Status mstep(const Data& data, Model& model, const MstepInput& in, std::span<double> a, std::span<double> b,
             MstepWork& work) {
    const int g = in.g;
    const std::span<const double> tau = in.tau, xmahal = in.xmahal;
    int ier = 0;
    work.failure = StepFailure();
    const double* sums = work.formed.data();
    if (work.sums_ready) {
        // The weights, a, b and the mean sums were formed by the E-step.
        work.sums_ready = false;
    } else {
        // The weights, a, b and the mean sums in one pass over the data: the
        // mean sums need the weights only, not a, b or the new degrees of
        // freedom.
        block_sums(
            work.nthreads, data.nind, work.mean_sums,
            [&](int, int j0, int nb, double* part) {
                mean_block(data, model, g, tau, xmahal, j0, nb, part, work);
            },
            AddAll{work.mean_sums.width});
        sums = work.mean_sums.total.data();
    }
    take_ab(model, g, data.natt, sums, a, b);
    calc_t_finish(data, model, g, tau, a, b, ier, work.failure);
    if (ier != 0) return static_cast<Status>(ier);
    mean_division(data, model, b, sums, work);
    calc_xvar(data, model, g, tau, a, work);
    return Status::ok;
}

void mstep_sums_start(MstepWork& work) { work.sums_ready = false; }

void mstep_sums_add(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> xmahal,
                    int j0, int nb, double* part, MstepWork& work) {
    mean_block(data, model, g, tau, xmahal, j0, nb, part, work);
}

void mstep_sums_ready(MstepWork& work, const double* total) {
    std::copy_n(total, work.formed.size(), work.formed.begin());
    work.sums_ready = true;
}

namespace {

void calc_t_finish(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
                   std::span<const double> b, int& ier, StepFailure& failure) {
    const int n = data.nind;
    // Estimated degrees of freedom, from the weights just formed (they are
    // not recomputed with the new nu).
    if (model.irobust >= 2 && model.irobust <= 4) tfree(model, n, data.natt, g, tau);
    for (int i = 0; i < g; ++i) {
        // A component without posterior weight has no weight; under t
        // components its t-weights are then not numbers and b is NaN, not 0,
        // so the plain sum a is tested as well.
        if (b[i] == 0.0 || a[i] == 0.0) {
            ier = 22;
            failure = {Failure::empty_component, ier, i + 1};
            return;
        }
        model.t[i] = a[i] / n;
    }
}

// The means from their sums: xmu(i, k) = sum / b_i.
void mean_division(const Data& data, Model& model, std::span<const double> b, const double* sums,
                   const MstepWork& work) {
    const int p = data.natt;
    for (const MstepTile& tile : work.mu_tiles) {
        const double* acc = sums + tile.acc;
        double* mi = model.xmu.data() + static_cast<std::size_t>(tile.i) * p;
        for (int k = 0; k < tile.rows; ++k) mi[tile.k0 + k] = acc[k] / b[tile.i];
    }
}

}  // namespace

void calc_xvar(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
               MstepWork& work) {
    const int n = data.nind;
    const std::size_t pp = packed_size(data.natt);
    const std::size_t Q = 4 * static_cast<std::size_t>(kVarSub);
    const bool weights = model.irobust != 0;
    const double* tj = tau.data();
    const int ntiles = static_cast<int>(work.var_tiles.size());
    // Every element of xvar starts from 0 (rows beyond g stay so); the first
    // g rows receive the sums below.
    std::fill(model.xvar.begin(), model.xvar.end(), 0.0);
    // For each component, kVarSub observations of the block at a time: their
    // deviations from its mean formed once for all of its tiles. (A block's
    // components stay on one thread: shared among threads, each would read
    // the block's data into its own caches, which cost more than a shorter
    // end of the step saved.)
    block_sums(
        work.nthreads, n, work.var_sums,
        [&](int me, int j0, int nb, double* part) {
            double* d = work.dev.data() + static_cast<std::size_t>(me) * work.dev_share;
            double* e = d + Q * work.stride / 4;
            for (int i = 0; i < g; ++i) {
                for (int k0 = j0; k0 < j0 + nb; k0 += kVarSub) {
                    const int kb = std::min(kVarSub, j0 + nb - k0);
                    if (weights)
                        block_deviations<true>(data, model, tj, g, i, a[i], k0, kb, Q, d, e);
                    else
                        block_deviations<false>(data, model, tj, g, i, a[i], k0, kb, Q, d, e);
                    for (int t = work.var_first[i]; t < work.var_first[i + 1]; ++t) {
                        const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
                        double* at = part + tile.acc;
                        if (tile.vecs == 2)
                            var_kernel_rows<2>(tile.rows, d, e, Q, kb, tile.k0, tile.l0, at);
                        else
                            var_kernel_rows<1>(tile.rows, d, e, Q, kb, tile.k0, tile.l0, at);
                    }
                }
            }
        },
        AddAll{work.var_sums.width});
    // The entries (l, k), l <= k, into xvar.
    for (int t = 0; t < ntiles; ++t) {
        const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
        double* vi = model.xvar.data() + static_cast<std::size_t>(tile.i) * pp;
        const double* at = work.var_sums.total.data() + tile.acc;
        for (int r = 0; r < tile.rows; ++r) {
            const int k = tile.k0 + r;
            const int lend = std::min(tile.l0 + 4 * tile.vecs, k + 1);
            for (int l = tile.l0; l < lend; ++l)
                vi[row_start(k) + l] = at[r * 4 * tile.vecs + (l - tile.l0)];
        }
    }
    if (model.ncov == 1) {
        // One covariance matrix for all components: weighted by a_i and
        // divided by n itself (not by the sum of the a_i, which is smaller
        // when some observations had zero density everywhere).
        double* v0 = model.xvar.data();
        for (std::size_t r = 0; r < pp; ++r) {
            double sum = 0.0;
            for (int i = 0; i < g; ++i) sum += model.xvar[static_cast<std::size_t>(i) * pp + r] * a[i];
            v0[r] = sum / n;
        }
        for (int i = 1; i < g; ++i)
            std::copy(v0, v0 + pp, model.xvar.data() + static_cast<std::size_t>(i) * pp);
    }
}

}  // namespace torva
