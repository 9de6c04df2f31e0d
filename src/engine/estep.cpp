#include "engine/estep.h"


#include <cmath>
#include <limits>
#include <cstddef>

#include "engine/dense_passes.h"
#include "engine/mstep.h"

// The four-double vector type below is passed between inline helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace torva {
namespace {

// Single-precision constants of the arithmetic, widened to double.
const double kPi = static_cast<double>(3.14159265f);    // 3.1415927410125732
const double kPropFloor = static_cast<double>(5e-41f);  // 4.99997305055738e-41
constexpr double kNuCap = 300.0;

// Four doubles operated on element by element: every element goes through
// exactly the operations, in exactly the order, of the scalar expression.
typedef double vec4 __attribute__((vector_size(32)));
// The same, for loads and stores at any double-aligned address; a vector of
// doubles may alias doubles (and nothing else).
typedef double vec4u __attribute__((vector_size(32), aligned(8)));
inline vec4 load4(const double* p) { return *reinterpret_cast<const vec4u*>(p); }
inline void store4(double* p, vec4 v) { *reinterpret_cast<vec4u*>(p) = v; }

// Observations are taken kBlock at a time so that the distance sums of
// several observations run side by side (kLanes vectors of four); each sum
// keeps its own order.
constexpr int kLanes = 4;
constexpr int kBlock = kEstepBlock;
static_assert(kBlock == 4 * kLanes, "a block is four vectors of four observations");

// Squared Mahalanobis distances d' S d of kBlock deviation vectors from a
// packed symmetric S; dt holds them interleaved, dt[k * kBlock + a]. For
// each vector the terms are added in row order, every off-diagonal term once
// with the factor 2 on d_k: S(k,l) (2 d_k) d_l for l < k, then S(k,k) d_k d_k.
// The four sums of four lanes each are kept in registers.
static_assert(kLanes == 4, "mahal_block holds four vectors of sums");
inline void mahal_block(const double* S, const double* dt, int p, double* out) {
    vec4 s0 = {0.0, 0.0, 0.0, 0.0};
    vec4 s1 = s0, s2 = s0, s3 = s0;
    const double* row = S;
    for (int k = 0; k < p; ++k) {
        const double* dk = dt + static_cast<std::size_t>(k) * kBlock;
        const vec4 a0 = load4(dk), a1 = load4(dk + 4), a2 = load4(dk + 8), a3 = load4(dk + 12);
        const vec4 t0 = 2.0 * a0, t1 = 2.0 * a1, t2 = 2.0 * a2, t3 = 2.0 * a3;
        const double* dl = dt;
        for (int l = 0; l < k; ++l, dl += kBlock) {
            const double srl = row[l];
            s0 += srl * t0 * load4(dl);
            s1 += srl * t1 * load4(dl + 4);
            s2 += srl * t2 * load4(dl + 8);
            s3 += srl * t3 * load4(dl + 12);
        }
        const double skk = row[k];
        s0 += skk * a0 * a0;
        s1 += skk * a1 * a1;
        s2 += skk * a2 * a2;
        s3 += skk * a3 * a3;
        row += k + 1;
    }
    store4(out, s0);
    store4(out + 4, s1);
    store4(out + 8, s2);
    store4(out + 12, s3);
}

// Observation j's posterior probabilities from its log densities w[0..g-1]
// (overwritten); lt[i] = log t(i). Returns false, with a zero row, when the
// density is zero under every component above the floor; otherwise sets ll
// to its log-likelihood term log(sum) + m. Components whose proportion does
// not exceed the floor stay out of the maximum and the sum; only those
// strictly below it get tau 0.
inline bool posterior(const double* t, int g, const double* lt, double* w, double* tauj,
                      double& ll) {
    bool have = false;
    double m = 0.0;
    for (int i = 0; i < g; ++i) {
        w[i] = lt[i] + w[i];
        if (t[i] > kPropFloor) {
            if (!have) {
                m = w[i];
                have = true;
            } else if (w[i] > m) {
                m = w[i];
            }
        }
    }
    // Every density zero (each log density -infinity, as for a value whose
    // square overflows) is the zero-density case, not (-inf) - (-inf).
    if (m == -std::numeric_limits<double>::infinity()) {
        for (int i = 0; i < g; ++i) tauj[i] = 0.0;
        return false;
    }
    double sum = 0.0;
    for (int i = 0; i < g; ++i) {
        if (t[i] < kPropFloor) continue;
        w[i] = std::exp(w[i] - m);
        if (t[i] > kPropFloor) sum += w[i];
    }
    if (sum == 0.0) {
        for (int i = 0; i < g; ++i) tauj[i] = 0.0;
        return false;
    }
    for (int i = 0; i < g; ++i) tauj[i] = t[i] < kPropFloor ? 0.0 : w[i] / sum;
    ll = std::log(sum) + m;
    return true;
}

// log t(i) of every component, once per E-step.
inline void log_proportions(const Model& model, int g, double* lt) {
    for (int i = 0; i < g; ++i) lt[i] = std::log(model.t[i]);
}

// Observations j0..j0+nb-1 interleaved into xt[k * kBlock + a] (unused lanes 0).
inline void load_block(const Data& data, int j0, int nb, double* xt) {
    const int p = data.natt;
    for (int a = 0; a < kBlock; ++a) {
        if (a < nb) {
            const double* xj = data.row(j0 + a);
            for (int k = 0; k < p; ++k) xt[static_cast<std::size_t>(k) * kBlock + a] = xj[k];
        } else {
            for (int k = 0; k < p; ++k) xt[static_cast<std::size_t>(k) * kBlock + a] = 0.0;
        }
    }
}

// Deviations x(j, k) - mu(k) of an interleaved block.
inline void deviations(const double* xt, const double* mu, int p, double* dt) {
    for (int k = 0; k < p; ++k) {
        const double m = mu[k];
        const std::size_t at = static_cast<std::size_t>(k) * kBlock;
        for (int v = 0; v < kLanes; ++v) store4(dt + at + 4 * v, load4(xt + at + 4 * v) - m);
    }
}

// Packed inverse covariance used for component i: the shared row 0 under
// equal covariance matrices, row i otherwise.
inline const double* inverse_row(const Data& data, const Model& model, std::span<const double> xvinv, int i) {
    const std::size_t r = model.ncov == 1 ? 0 : static_cast<std::size_t>(i);
    return xvinv.data() + r * packed_size(data.natt);
}

// One thread's share of the block buffers.
struct Block {
    double* w;   // kBlock x g, w[a * g + i]
    double* xt;  // p x kBlock
    double* dt;  // p x kBlock
};

Block thread_block(EstepWork& work, int me, int g, int p) {
    double* base = work.blk.data() + static_cast<std::size_t>(me) * work.stride;
    Block b;
    b.w = base;
    b.xt = b.w + static_cast<std::size_t>(kBlock) * g;
    b.dt = b.xt + static_cast<std::size_t>(kBlock) * p;
    return b;
}

// What the posteriors of a block read and where they go: the g proportions
// t and their logs lt, and tau (n x g).
struct PosteriorRows {
    const double* t;
    const double* lt;
    int g;
    std::span<double> tau;
};

// Posterior probabilities of kBlock observations (or fewer) from j0, their
// log-likelihood terms added to part[0] in observation order and their
// zero densities counted in part[1].
inline void block_posteriors(const PosteriorRows& rows, const Block& b, int j0, int nb, double* part) {
    const int g = rows.g;
    for (int a = 0; a < nb; ++a) {
        const std::size_t j = static_cast<std::size_t>(j0 + a);
        double ll = 0.0;
        if (posterior(rows.t, g, rows.lt, b.w + a * g, rows.tau.data() + j * g, ll))
            part[0] += ll;
        else
            part[1] += 1.0;
    }
}

}  // namespace

void EstepWork::size(int n, int g, int p, const Execution& ex) {
    nthreads = fit_threads(n, g, p, ex);
    // Each thread's buffers apart from the others'.
    const std::size_t need = static_cast<std::size_t>(kBlock) * (static_cast<std::size_t>(g) +
                                                                 2 * static_cast<std::size_t>(p));
    stride = thread_share(need);
    blk.assign(stride * static_cast<std::size_t>(nthreads), 0.0);
    c.assign(static_cast<std::size_t>(g), 0.0);
    lt.assign(static_cast<std::size_t>(g), 0.0);
    bs.size(2 + mstep_sums_width(g, p), nthreads);
}

Status estep(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work) {
    for (int i = 0; i < in.g; ++i)
        if (std::exp(in.xlogdet[i]) == 0.0) return Status::not_positive_definite;
    return model.irobust == 0 ? estep_normal(data, model, in, out, work) : estep_t_dist(data, model, in, out, work);
}

namespace {

// The observation loop shared by both families. The observations go in
// blocks of kSumBlock to whichever thread is free; within a block, kBlock
// observations at a time, the squared distances are formed for each
// component and `density(i, j0, nb, delta, w)` turns them into the log
// densities of component i; then the posteriors follow. Each block's
// log-likelihood terms are summed in observation order, and the block sums
// added in block order, as are the M-step's sums when the E-step forms them
// too. Returns zero_density when some observation had zero density under
// every component, ok otherwise.
template <class Density>
Status observation_loop(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work,
                        Density density) {
    const int g = in.g;
    const std::span<const double> xvinv = in.xvinv;
    const std::span<double> tau = out.tau;
    const std::span<const double> xmahal = out.xmahal;
    const int n = data.nind;
    const int p = data.natt;
    double* lt = work.lt.data();
    log_proportions(model, g, lt);
    MstepWork* sums = work.sums;
    if (sums != nullptr) mstep_sums_start(*sums);
    const std::size_t width = sums != nullptr ? work.bs.width : 2;
    const PosteriorRows rows{model.t.data(), lt, g, tau};
    block_sums(
        work.nthreads, n, work.bs,
        [&](int me, int j0, int nb, double* part) {
            const Block b = thread_block(work, me, g, p);
            double delta[kBlock];
            for (int k0 = j0; k0 < j0 + nb; k0 += kBlock) {
                const int kb = j0 + nb - k0 < kBlock ? j0 + nb - k0 : kBlock;
                load_block(data, k0, kb, b.xt);
                for (int i = 0; i < g; ++i) {
                    deviations(b.xt, model.xmu.data() + static_cast<std::size_t>(i) * p, p, b.dt);
                    mahal_block(inverse_row(data, model, xvinv, i), b.dt, p, delta);
                    density(i, k0, kb, delta, b.w);
                }
                block_posteriors(rows, b, k0, kb, part);
            }
            if (sums != nullptr) mstep_sums_add(data, model, {g, tau, xmahal}, {j0, nb, part + 2}, *sums);
        },
        // The blocks' statistics merged in block order (dense_passes.h).
        [width](double* total, const double* part) {
            merge(std::span<double>(total, width), std::span<const double>(part, width));
        });
    out.loglik = work.bs.total[0];
    if (sums != nullptr) mstep_sums_ready(*sums, work.bs.total.data() + 2);
    return work.bs.total[1] != 0.0 ? Status::zero_density : Status::ok;
}

}  // namespace

Status estep_normal(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work) {
    const int g = in.g;
    const std::span<const double> xlogdet = in.xlogdet;
    const double plog2pi = static_cast<double>(data.natt) * std::log(2.0 * kPi);
    return observation_loop(data, model, in, out, work,
                            [&](int i, int, int nb, const double* delta, double* w) {
                                for (int a = 0; a < nb; ++a)
                                    w[a * g + i] = -0.5 * (delta[a] + xlogdet[i] + plog2pi);
                            });
}

Status estep_t_dist(const Data& data, Model& model, const Inverses& in, Posteriors& out, EstepWork& work) {
    const int g = in.g;
    const std::span<const double> xlogdet = in.xlogdet;
    const std::span<double> xmahal = out.xmahal;
    Status status = Status::ok;
    const int n = data.nind;
    const int p = data.natt;
    const double halfp = static_cast<double>(p) / 2.0;
    double* c = work.c.data();
    // The cap takes effect (at the first observation) before any posterior
    // is formed, so a later -111 still overrides -53.
    for (int i = 0; i < g && n > 0; ++i) {
        if (model.xuu[i] > kNuCap) {
            model.xuu[i] = kNuCap;
            status = Status::nu_capped;
        }
        // The leading terms depend on the component only: they are the same
        // prefix of the left-to-right sum for every observation.
        const double nu = model.xuu[i];
        c[i] = gammln(nu / 2.0 + halfp) - xlogdet[i] / 2.0 - halfp * std::log(nu * kPi) -
               gammln(nu / 2.0);
    }
    const double* xuu = model.xuu.data();
    // A zero density (-111) overrides a capped nu (-53).
    const Status zero = observation_loop(data, model, in, out, work,
                                         [&](int i, int j0, int nb, const double* delta, double* w) {
                                             const double nu = xuu[i];
                                             for (int a = 0; a < nb; ++a) {
                                                 xmahal[static_cast<std::size_t>(j0 + a) * g + i] = delta[a];
                                                 w[a * g + i] = c[i] - ((nu + p) / 2.0) * std::log(delta[a] / nu + 1.0);
                                             }
                                         });
    return zero != Status::ok ? zero : status;
}

Status estep(const Data& data, Model& model, const Inverses& in, Posteriors& out) {
    EstepWork work;
    work.size(data.nind, in.g, data.natt, Execution{});
    return estep(data, model, in, out, work);
}

Status estep_normal(const Data& data, Model& model, const Inverses& in, Posteriors& out) {
    EstepWork work;
    work.size(data.nind, in.g, data.natt, Execution{});
    return estep_normal(data, model, in, out, work);
}

double gammln(double x) {
    static const double cof[6] = {
        static_cast<double>(76.18009173f),    static_cast<double>(-86.50532033f),
        static_cast<double>(24.01409822f),    static_cast<double>(-1.231739516f),
        static_cast<double>(0.120858003e-2f), static_cast<double>(-0.536382e-5f)};
    static const double stp = static_cast<double>(2.50662827465f);
    double y = x - 1.0;
    double tmp = y + 5.5;
    tmp = (y + 0.5) * std::log(tmp) - tmp;
    double ser = 1.0;
    for (int j = 0; j < 6; ++j) {
        y = y + 1.0;
        ser = ser + cof[j] / y;
    }
    return tmp + std::log(stp * ser);
}

}  // namespace torva
