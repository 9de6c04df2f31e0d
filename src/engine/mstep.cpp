#include "engine/mstep.h"

#include <algorithm>
#include <cstddef>

#include "engine/dense_passes.h"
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

// What the sums over the observations read: the data, the model (its
// t-weights u and means xmu), the number of components and the posterior
// probabilities tau (n x g).
struct SumInput {
    const Data& data;
    const Model& model;
    int g;
    const double* tau;
};

// Observations j0..j0+nb-1.
struct ObsRange {
    int j0;
    int nb;
};

// A thread's deviations of up to kVarSub observations from a component's
// mean (d) and the same scaled by tau u / a_i (e), in groups of four
// variables of Q doubles each.
struct Deviations {
    std::size_t Q;
    double* d;
    double* e;
};

// A component and its sum of posterior probabilities a_i.
struct ComponentWeight {
    int i;
    double ai;
};

// Mean sums of a tile (variables k0..k0+w-1 of component i: V full vectors
// of four, then w - 4V single variables) over observations j0..j1-1:
// acc += x(j, k) tau(j, i) u(j, i). Normal components have every u = 1.0,
// and a product with 1.0 is exact, so it is left out (Weights false).
template <bool Weights, int V>
void mu_kernel(const SumInput& in, const MstepTile& t, ObsRange range, double* acc) {
    const Data& data = in.data;
    const Model& model = in.model;
    const int g = in.g;
    const double* tau = in.tau;
    const int j0 = range.j0, j1 = range.j0 + range.nb;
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
void mu_tile(const SumInput& in, const MstepTile& t, ObsRange range, double* acc) {
    switch (t.rows / 4) {
        case 0: mu_kernel<Weights, 0>(in, t, range, acc); break;
        case 1: mu_kernel<Weights, 1>(in, t, range, acc); break;
        case 2: mu_kernel<Weights, 2>(in, t, range, acc); break;
        case 3: mu_kernel<Weights, 3>(in, t, range, acc); break;
        default: mu_kernel<Weights, 4>(in, t, range, acc); break;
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
void block_deviations(const SumInput& in, ComponentWeight c_i, ObsRange range, const Deviations& dev) {
    const Data& data = in.data;
    const Model& model = in.model;
    const double* tau = in.tau;
    const int g = in.g, i = c_i.i, j0 = range.j0, nb = range.nb;
    const double ai = c_i.ai;
    const std::size_t Q = dev.Q;
    double* d = dev.d;
    double* e = dev.e;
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
void var_kernel(const Deviations& dev, int nb, int k0, int l0, double* acc) {
    const double* d = dev.d;
    const double* e = dev.e;
    const std::size_t Q = dev.Q;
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

// The tile's sums over nb observations of dev, for its number of rows.
template <int V>
void var_kernel_rows(const MstepTile& tile, const Deviations& dev, int nb, double* acc) {
    switch (tile.rows) {
        case 1: var_kernel<1, V>(dev, nb, tile.k0, tile.l0, acc); break;
        case 2: var_kernel<2, V>(dev, nb, tile.k0, tile.l0, acc); break;
        case 3: var_kernel<3, V>(dev, nb, tile.k0, tile.l0, acc); break;
        default: var_kernel<4, V>(dev, nb, tile.k0, tile.l0, acc); break;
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
inline void mean_step(const SumInput& in, const MstepTile& tile, ObsRange range, double* acc) {
    if (in.model.irobust != 0)
        mu_tile<true>(in, tile, range, acc);
    else
        mu_tile<false>(in, tile, range, acc);
}

// The partial sums of observations j0..j0+nb-1 in the layout of mean_sums:
// their t-weights (into model.u), a_i = sum tau, b_i = sum tau u (a_i alone
// for normal components), then the mean sums from those weights.
void mean_block(const Data& data, Model& model, const MstepInput& in, ObsRange range, double* part,
                const MstepWork& work) {
    const int g = in.g, j0 = range.j0, nb = range.nb;
    const std::span<const double> tau = in.tau, xmahal = in.xmahal;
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
    const SumInput sum_in{data, model, g, tau.data()};
    for (const MstepTile& tile : work.mu_tiles) mean_step(sum_in, tile, range, part + tile.acc);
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
Status calc_t_finish(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
                     std::span<const double> b, StepFailure& failure);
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

namespace {

// update_moments from the moments in the M-step's layout.
Status moments_update(const Data& data, Model& model, const MstepInput& in, const double* sums, WeightSums ab,
                      MstepWork& work) {
    work.failure = StepFailure();
    work.sums_ready = false;  // the statistics are taken
    take_ab(model, in.g, data.natt, sums, ab.a, ab.b);
    const Status st = calc_t_finish(data, model, in.g, in.tau, ab.a, ab.b, work.failure);
    if (st != Status::ok) return st;
    mean_division(data, model, ab.b, sums, work);
    return Status::ok;
}

}  // namespace

Status update_moments(const Data& data, Model& model, const MstepInput& in, const DenseStatistics& totals,
                      WeightSums ab, MstepWork& work) {
    return moments_update(data, model, in, totals.moments(), ab, work);
}

Status mstep(const Data& data, Model& model, const MstepInput& in, std::span<double> a, std::span<double> b,
             MstepWork& work) {
    const double* sums = work.formed.data();
    if (!work.sums_ready) {
        // The weights, a, b and the mean sums in one pass over the data: the
        // mean sums need the weights only, not a, b or the new degrees of
        // freedom.
        block_sums(
            work.nthreads, data.nind, work.mean_sums,
            [&](int, int j0, int nb, double* part) {
                mean_block(data, model, in, {j0, nb}, part, work);
            },
            AddAll{work.mean_sums.width});
        sums = work.mean_sums.total.data();
    }
    const Status st = moments_update(data, model, in, sums, {a, b}, work);
    if (st != Status::ok) return st;
    calc_xvar(data, model, in.g, in.tau, a, work);
    return Status::ok;
}

void mstep_sums_start(MstepWork& work) { work.sums_ready = false; }

void mstep_sums_add(const Data& data, Model& model, const MstepInput& in, ObservationBlock block, MstepWork& work) {
    mean_block(data, model, in, {block.j0, block.nb}, block.part, work);
}

void mstep_sums_ready(MstepWork& work, const double* total) {
    std::copy_n(total, work.formed.size(), work.formed.begin());
    work.sums_ready = true;
}

namespace {

Status calc_t_finish(const Data& data, Model& model, int g, std::span<const double> tau, std::span<const double> a,
                     std::span<const double> b, StepFailure& failure) {
    const int n = data.nind;
    // Estimated degrees of freedom, from the weights just formed (they are
    // not recomputed with the new nu).
    if (model.irobust >= 2 && model.irobust <= 4) tfree(model, n, data.natt, g, tau);
    for (int i = 0; i < g; ++i) {
        // A component without posterior weight has no weight; under t
        // components its t-weights are then not numbers and b is NaN, not 0,
        // so the plain sum a is tested as well.
        if (b[i] == 0.0 || a[i] == 0.0) {
            failure = {Failure::empty_component, static_cast<int>(Status::empty_component), i + 1};
            return Status::empty_component;
        }
        model.t[i] = a[i] / n;
    }
    return Status::ok;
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
    const ScatterStatistics totals = scatter_pass(data, model, MstepInput{g, tau, {}}, a, work);
    update_covariances(data, model, totals, a, work);
}

ScatterStatistics scatter_pass(const Data& data, const Model& model, const MstepInput& in, std::span<const double> a,
                               MstepWork& work) {
    const int n = data.nind;
    const int g = in.g;
    const std::size_t Q = 4 * static_cast<std::size_t>(kVarSub);
    const bool weights = model.irobust != 0;
    const double* tj = in.tau.data();
    // For each component, kVarSub observations of the block at a time: their
    // deviations from its mean formed once for all of its tiles. (A block's
    // components stay on one thread: shared among threads, each would read
    // the block's data into its own caches, which cost more than a shorter
    // end of the step saved.)
    const std::size_t width = work.var_sums.width;
    block_sums(
        work.nthreads, n, work.var_sums,
        [&](int me, int j0, int nb, double* part) {
            double* d = work.dev.data() + static_cast<std::size_t>(me) * work.dev_share;
            const Deviations dev{Q, d, d + Q * work.stride / 4};
            const SumInput sum_in{data, model, g, tj};
            for (int i = 0; i < g; ++i) {
                for (int k0 = j0; k0 < j0 + nb; k0 += kVarSub) {
                    const int kb = std::min(kVarSub, j0 + nb - k0);
                    if (weights)
                        block_deviations<true>(sum_in, {i, a[i]}, {k0, kb}, dev);
                    else
                        block_deviations<false>(sum_in, {i, a[i]}, {k0, kb}, dev);
                    for (int t = work.var_first[i]; t < work.var_first[i + 1]; ++t) {
                        const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
                        double* at = part + tile.acc;
                        if (tile.vecs == 2)
                            var_kernel_rows<2>(tile, dev, kb, at);
                        else
                            var_kernel_rows<1>(tile, dev, kb, at);
                    }
                }
            }
        },
        [width](double* total, const double* part) {
            merge(std::span<double>(total, width), std::span<const double>(part, width));
        });
    return ScatterStatistics{g, work.var_sums.total};
}

void update_covariances(const Data& data, Model& model, const ScatterStatistics& totals, std::span<const double> a,
                        const MstepWork& work) {
    const int n = data.nind;
    const int g = totals.g;
    const std::size_t pp = packed_size(data.natt);
    const int ntiles = static_cast<int>(work.var_tiles.size());
    // Every element of xvar starts from 0 (rows beyond g stay so); the first
    // g rows receive the sums.
    std::fill(model.xvar.begin(), model.xvar.end(), 0.0);
    // The entries (l, k), l <= k, into xvar.
    for (int t = 0; t < ntiles; ++t) {
        const MstepTile& tile = work.var_tiles[static_cast<std::size_t>(t)];
        double* vi = model.xvar.data() + static_cast<std::size_t>(tile.i) * pp;
        const double* at = totals.values.data() + tile.acc;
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
