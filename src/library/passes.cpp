// include/torva/passes.h over src/lowrank's passes.
#include "torva/passes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "engine/dense_passes.h"
#include "engine/estep.h"
#include "engine/model_state.h"
#include "factor/factor_step.h"
#include "library/fit_support.h"
#include "library/lowrank_path.h"
#include "lowrank/statistics.h"
#include "lowrank/setup.h"
#include "lowrank/update.h"
#include "lowrank/woodbury.h"

// The four-double vector type below is passed between inline helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace torva {
namespace {

lowrank::MixtureTerms terms_of(const Mixture& m) {
    lowrank::MixtureTerms t;
    const lowrank::Outcome o = lowrank::mixture_terms(to_lowrank(m), lowrank::Constants::engine, t);
    if (!o.ok()) throw RequestError(RuleBreak{"Mixture", o.message});
    return t;
}

lowrank::Statistics to_lowrank(const ChunkStatistics& c) {
    lowrank::Statistics s;
    s.g = c.g;
    s.p = c.p;
    s.q = c.q;
    s.count = c.count;
    s.zero_density = c.zero_density;
    s.log_likelihood = c.log_likelihood;
    s.tau_sum = c.tau_sum;
    s.weight = c.weight;
    s.tlog = c.tlog;
    s.r1 = c.r1;
    s.r2diag = c.r2diag;
    s.r2gamma = c.r2gamma;
    return s;
}

// The public statistics of the engine's, their arrays moved.
ChunkStatistics from_lowrank(lowrank::Statistics&& s) {
    ChunkStatistics c;
    c.g = s.g;
    c.p = s.p;
    c.q = s.q;
    c.count = s.count;
    c.zero_density = s.zero_density;
    c.log_likelihood = s.log_likelihood;
    c.tau_sum = std::move(s.tau_sum);
    c.weight = std::move(s.weight);
    c.tlog = std::move(s.tlog);
    c.r1 = std::move(s.r1);
    c.r2diag = std::move(s.r2diag);
    c.r2gamma = std::move(s.r2gamma);
    return c;
}

lowrank::SetupPass engine_pass(const StartPass& a) {
    lowrank::SetupPass b;
    b.centres = a.centres;
    b.k = a.k;
    b.shared = a.shared;
    b.u = a.u;
    b.fourth = a.fourth;
    return b;
}

StartPass public_pass(const lowrank::SetupPass& a) {
    StartPass b;
    b.centres = a.centres;
    b.k = a.k;
    b.shared = a.shared;
    b.u = a.u;
    b.fourth = a.fourth;
    return b;
}

lowrank::SetupSums engine_sums(StartSums&& a) {
    lowrank::SetupSums b;
    b.g = a.g;
    b.p = a.p;
    b.k = a.k;
    b.count = a.count;
    b.a = std::move(a.a);
    b.r1 = std::move(a.r1);
    b.r2 = std::move(a.r2);
    b.ry = std::move(a.ry);
    b.fourth = std::move(a.fourth);
    b.fourth_weight = std::move(a.fourth_weight);
    return b;
}

StartSums public_sums(lowrank::SetupSums&& a) {
    StartSums b;
    b.g = a.g;
    b.p = a.p;
    b.k = a.k;
    b.count = a.count;
    b.a = std::move(a.a);
    b.r1 = std::move(a.r1);
    b.r2 = std::move(a.r2);
    b.ry = std::move(a.ry);
    b.fourth = std::move(a.fourth);
    b.fourth_weight = std::move(a.fourth_weight);
    return b;
}

// RequestError "field: message" unless every value of x is finite.
void check_finite(const char* field, const double* x, std::int64_t n, int p) {
    for (std::int64_t j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k)
            if (!std::isfinite(x[j * p + k]))
                throw RequestError(RuleBreak{field, "the value of row " + std::to_string(j + 1) + ", column " +
                                                        std::to_string(k + 1) + " is not a finite number"});
}

// The set-up by passes for the form of `shape`; RequestError naming `field`
// when it stops.
Mixture setup_of(const Mixture& shape, const StartRules& rules, const lowrank::SetupPassFn& pass, const char* field) {
    if (shape.g < 1 || shape.p < 1 || shape.q < 1)
        throw RequestError(RuleBreak{"Mixture.g", "expected g, p and q of at least 1"});
    lowrank::Model form = torva::to_lowrank(shape);
    lowrank::SetupOptions so;
    so.first_only = true;  // under equal matrices the first component's S, as a fit from a partition has it
    so.floor = floors_of(rules.d_floor_share, rules.variances);
    if (form.t() && form.nu_option != lowrank::Nu::moments) so.nu = shape.nu;
    lowrank::Model out;
    const lowrank::Outcome o = lowrank::setup_by_passes(form, so, pass, out);
    if (!o.ok()) throw RequestError(RuleBreak{field, o.message});
    Mixture m = torva::from_lowrank(out);
    m.centre = shape.centre;
    m.scale = shape.scale;
    return m;
}


// ---- dense passes ----------------------------------------------------------

// The engine's model of a mixture for its dense E-step: form, proportions,
// means and nu of g components (no weights stored).
Model dense_model(const Mixture& m) {
    Model md;
    md.ncov = m.covariance == Covariance::equal ? 1 : 2;
    md.irobust = m.distribution == Distribution::t ? 1 : 0;
    md.nattq = m.q;
    md.G = md.g = m.g;
    md.t = m.weights;
    md.xmu = m.means;
    md.xuu = m.nu;
    if (md.xuu.size() < static_cast<std::size_t>(m.g)) md.xuu.resize(static_cast<std::size_t>(m.g), 0.0);
    md.store_normal_weights = false;
    md.stable_logdet = true;
    return md;
}

// Sigma^-1 and log|Sigma| of every component by the dense factor routines
// (Woodbury, log|Sigma| = sum log D + log|M|); RequestError naming the
// mixture when a component's cannot be formed.
void dense_inverses(const Mixture& m, std::vector<double>& inverse, std::vector<double>& logdet) {
    inverse.assign(static_cast<std::size_t>(m.g) * packed_size(m.p), 0.0);
    logdet.assign(static_cast<std::size_t>(m.g), 0.0);
    FactorWork work;
    work.size(m.p, m.q);
    work.stable_logdet = true;
    const Status st = fsasigma(m.p, m.q, SigmaFactors{0, m.g, m.specific_variances, m.loadings}, logdet, inverse, work);
    if (static_cast<int>(st) > 0)
        throw RequestError(RuleBreak{"Mixture", "Sigma^-1 of a component cannot be formed (code " +
                                                    std::to_string(static_cast<int>(st)) + ")"});
}

// Four doubles operated on element by element: each element takes exactly
// the operations of the scalar expression, in its order.
typedef double vec4 __attribute__((vector_size(32)));
typedef double vec4u __attribute__((vector_size(32), aligned(8)));
inline vec4 load4(const double* p) { return *reinterpret_cast<const vec4u*>(p); }
inline void store4(double* p, vec4 v) { *reinterpret_cast<vec4u*>(p) = v; }
inline std::size_t pad4(std::size_t w) { return (w + 3) / 4 * 4; }

// Rows of a block whose deviations the cross-product sums take at a time
// (they stay in the first-level cache while the tiles read them).
constexpr int kCrossRows = 64;

// A thread's deviations of up to kCrossRows rows from a component's mean:
// d = x - mu and e = w d (w = tau u; both zero past p), variable k of row jj
// at (k / 4) Q + 4 jj + k % 4 with Q = 4 kCrossRows, so that a tile reads
// the groups of four variables of its rows and columns only.
struct CrossRows {
    double* d;
    double* e;
    static constexpr std::size_t Q = 4 * kCrossRows;
};

// The cross-products of rows k0..k0+R-1 by columns l0..l0+4V-1 over nb rows
// of `rows`: acc(k, l) += e_k d_l (that is (w r_k) r_l) in row order, held
// in registers; acc(k, l) at acc[k P4 + l]. Entries with l > k are formed
// and never read.
template <int R, int V>
void cross_tile(const CrossRows& rows, int nb, int k0, int l0, double* acc, std::size_t P4) {
    vec4 a[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) a[r][v] = load4(acc + static_cast<std::size_t>(k0 + r) * P4 + l0 + 4 * v);
    const double* eg = rows.e + static_cast<std::size_t>(k0 / 4) * CrossRows::Q;
    const double* dg = rows.d + static_cast<std::size_t>(l0 / 4) * CrossRows::Q;
    for (int jj = 0; jj < nb; ++jj) {
        vec4 dv[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) dv[v] = load4(dg + static_cast<std::size_t>(v) * CrossRows::Q + 4 * jj);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const double ek = eg[4 * jj + r];
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) a[r][v] += ek * dv[v];
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) store4(acc + static_cast<std::size_t>(k0 + r) * P4 + l0 + 4 * v, a[r][v]);
}

template <int V>
void cross_tile_rows(int R, const CrossRows& rows, int nb, int k0, int l0, double* acc, std::size_t P4) {
    switch (R) {
        case 1: cross_tile<1, V>(rows, nb, k0, l0, acc, P4); break;
        case 2: cross_tile<2, V>(rows, nb, k0, l0, acc, P4); break;
        case 3: cross_tile<3, V>(rows, nb, k0, l0, acc, P4); break;
        default: cross_tile<4, V>(rows, nb, k0, l0, acc, P4); break;
    }
}

// The lower triangle's cross-products (row k, columns up to k rounded up to
// four) of nb rows, in tiles of up to four rows by eight columns.
void cross_products(const CrossRows& rows, int nb, int p, double* acc, std::size_t P4) {
    for (int k0 = 0; k0 < p; k0 += 4) {
        const int R = std::min(4, p - k0);
        const int groups = k0 / 4 + 1;
        for (int v0 = 0; v0 < groups; v0 += 2) {
            if (groups - v0 >= 2)
                cross_tile_rows<2>(R, rows, nb, k0, 4 * v0, acc, P4);
            else
                cross_tile_rows<1>(R, rows, nb, k0, 4 * v0, acc, P4);
        }
    }
}

// Rows of a chunk whose E-step and sums are formed before the next rows'
// (a multiple of kSumBlock): their data, posteriors and distances stay in
// the caches between the two. A chunk of 312,500 x 10 taken whole took
// 49 ms on each of 8 processes at once, in segments 38 ms (37 ms alone).
constexpr int kSegmentRows = 64 * kSumBlock;

// The dense statistics of a chunk, segment by segment (kSegmentRows): the
// dense E-step's posteriors and t-weights of the segment, then per block of
// kSumBlock in order the sums about the pass's means (block_sums: each
// block from zero, blocks added in block order); the segments' totals
// added in segment order. A block's numbers per component: tau_sum,
// weight, tlog, r1 (p rounded up to four) and the cross-products' rows (p
// of them, as many columns).
ChunkStatistics dense_statistics(const PassModel& pm, const double* x, std::int64_t n64, int threads) {
    const Mixture& m = pm.mixture;
    const int g = m.g, p = m.p;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p), pp = packed_size(p);
    const std::size_t P4 = pad4(pu), groups = P4 / 4;
    const bool t = m.distribution == Distribution::t;
    ChunkStatistics s;
    s.g = g;
    s.p = p;
    s.q = m.q;
    s.count = n64;
    s.tau_sum.assign(gu, 0.0);
    s.weight.assign(gu, 0.0);
    s.r1.assign(gu * pu, 0.0);
    s.r2diag.assign(gu * pu, 0.0);
    s.r2packed.assign(gu * pp, 0.0);
    s.tlog.assign(gu, 0.0);
    if (n64 == 0) return s;
    const int rows_max = static_cast<int>(std::min<std::int64_t>(n64, kSegmentRows));
    Model md = dense_model(m);
    std::vector<double> tau(static_cast<std::size_t>(rows_max) * gu), xmahal(t ? tau.size() : 0);
    EstepWork ework;
    ework.size(rows_max, g, p, Execution{threads});
    const std::size_t per = 3 + P4 + pu * P4;
    const std::size_t width = gu * per;
    BlockSums bs;
    bs.size(width, ework.nthreads);
    std::vector<double> total(width, 0.0);
    const std::size_t share = thread_share(2 * CrossRows::Q * groups);
    std::vector<double> dev(static_cast<std::size_t>(ework.nthreads) * share, 0.0);
    const double pd = static_cast<double>(p);
    for (std::int64_t a = 0; a < n64; a += kSegmentRows) {
        const int n = static_cast<int>(std::min<std::int64_t>(kSegmentRows, n64 - a));
        const double* xs = x + static_cast<std::size_t>(a) * pu;
        Data d;
        d.nind = n;
        d.natt = p;
        d.ldx = p;
        d.view = xs;
        Posteriors post{std::span<double>(tau.data(), static_cast<std::size_t>(n) * gu),
                        std::span<double>(xmahal.data(), t ? static_cast<std::size_t>(n) * gu : 0)};
        const Status es = estep(d, md, Inverses{g, pm.inverse, pm.logdet}, post, ework);
        if (es == Status::not_positive_definite)
            throw RequestError(RuleBreak{"chunk_statistics", "a determinant of the pass model is zero"});
        s.log_likelihood += post.loglik;
        s.zero_density += static_cast<std::int64_t>(ework.bs.total[1]);
        block_sums(
            ework.nthreads, n, bs,
            [&](int me, int j0, int nb, double* part) {
                const CrossRows rows{dev.data() + static_cast<std::size_t>(me) * share,
                                     dev.data() + static_cast<std::size_t>(me) * share + CrossRows::Q * groups};
                for (std::size_t i = 0; i < gu; ++i) {
                    double* c = part + i * per;
                    double* r1 = c + 3;
                    double* cross = r1 + P4;
                    const double* mu = m.means.data() + i * pu;
                    const double nu = t ? md.xuu[i] : 0.0;
                    for (int k0 = j0; k0 < j0 + nb; k0 += kCrossRows) {
                        const int kb = std::min(kCrossRows, j0 + nb - k0);
                        for (int jj = 0; jj < kb; ++jj) {
                            const std::size_t j = static_cast<std::size_t>(k0 + jj);
                            const double* xj = xs + j * pu;
                            const double tij = tau[j * gu + i];
                            double w = 0.0;
                            if (tij != 0.0) {
                                double u = 1.0;
                                if (t) u = (nu + pd) / (xmahal[j * gu + i] + nu);
                                w = tij * u;
                                c[0] += tij;
                                c[1] += w;
                                if (t) c[2] += tij * (std::log(u) - u);
                            }
                            double* dj = rows.d + 4 * static_cast<std::size_t>(jj);
                            double* ej = rows.e + 4 * static_cast<std::size_t>(jj);
                            std::size_t k = 0;
                            for (; k + 4 <= pu; k += 4, dj += CrossRows::Q, ej += CrossRows::Q) {
                                const vec4 r = load4(xj + k) - load4(mu + k);
                                store4(dj, r);
                                store4(ej, w * r);
                            }
                            if (k < pu) {
                                std::size_t e = 0;
                                for (; k < pu; ++k, ++e) {
                                    dj[e] = xj[k] - mu[k];
                                    ej[e] = w * dj[e];
                                }
                                for (; e < 4; ++e) dj[e] = ej[e] = 0.0;
                            }
                        }
                        for (std::size_t v = 0; v < groups; ++v) {
                            vec4 acc = load4(r1 + 4 * v);
                            const double* ev = rows.e + v * CrossRows::Q;
                            for (int jj = 0; jj < kb; ++jj) acc += load4(ev + 4 * jj);
                            store4(r1 + 4 * v, acc);
                        }
                        cross_products(rows, kb, p, cross, P4);
                    }
                }
            },
            [width](double* into, const double* part) {
                merge(std::span<double>(into, width), std::span<const double>(part, width));
            });
        merge(std::span<double>(total), std::span<const double>(bs.total));
    }
    for (std::size_t i = 0; i < gu; ++i) {
        const double* c = total.data() + i * per;
        const double* cross = c + 3 + P4;
        s.tau_sum[i] = c[0];
        s.weight[i] = c[1];
        s.tlog[i] = c[2];
        std::copy(c + 3, c + 3 + pu, s.r1.begin() + static_cast<std::ptrdiff_t>(i * pu));
        for (std::size_t k = 0; k < pu; ++k) {
            for (std::size_t l = 0; l <= k; ++l) s.r2packed[i * pp + k * (k + 1) / 2 + l] = cross[k * P4 + l];
            s.r2diag[i * pu + k] = cross[k * P4 + k];
        }
    }
    return s;
}

// into += chunk, number by number (the dense statistics' arrays).
void add_into(std::vector<double>& into, const std::vector<double>& chunk) {
    if (into.empty()) {
        into = chunk;
        return;
    }
    for (std::size_t e = 0; e < into.size() && e < chunk.size(); ++e) into[e] += chunk[e];
}

// The dense update: proportions, means and nu as the low-rank update has
// them (B and D kept), then S about the new means and the dense path's
// factor steps on it.
UpdateResult dense_update(const PassModel& pm, const ChunkStatistics& s, const UpdateRules& rules) {
    const Mixture& m = pm.mixture;
    const int g = m.g, p = m.p, q = m.q;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p), pp = packed_size(p);
    UpdateResult r;
    r.model = m;
    {
        const lowrank::Model lm = torva::to_lowrank(m);
        const lowrank::MixtureTerms t = terms_of(m);
        lowrank::UpdateRules ur;
        ur.factor_step = false;
        lowrank::Model next;
        const lowrank::Outcome o = lowrank::update(lm, t, to_lowrank(s), ur, next);
        if (!o.ok()) {
            r.status = o.status;
            r.message = o.message;
            return r;
        }
        r.model = torva::from_lowrank(next);
        r.model.centre = m.centre;
        r.model.scale = m.scale;
    }
    if (!rules.factor_step) return r;
    // S_i = (sum tau u r r' - b delta delta') / a, delta = r1 / b.
    std::vector<double> xvar(gu * pp, 0.0);
    for (std::size_t i = 0; i < gu; ++i) {
        const double a = s.tau_sum[i], b = s.weight[i];
        const double* r1 = s.r1.data() + i * pu;
        const double* r2 = s.r2packed.data() + i * pp;
        double* v = xvar.data() + i * pp;
        for (std::size_t k = 0; k < pu; ++k)
            for (std::size_t l = 0; l <= k; ++l) {
                const std::size_t e = k * (k + 1) / 2 + l;
                const double dk = r1[k] / b, dl = r1[l] / b;
                v[e] = (r2[e] - b * dk * dl) / a;
            }
    }
    const bool equal = m.covariance == Covariance::equal;
    if (equal) {
        // Weighted by a_i and divided by the count, as the dense M-step pools.
        const double n = static_cast<double>(s.count);
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (std::size_t i = 0; i < gu; ++i) sum += xvar[i * pp + e] * s.tau_sum[i];
            xvar[e] = sum / n;
        }
        for (std::size_t i = 1; i < gu; ++i) std::copy_n(xvar.data(), pp, xvar.data() + i * pp);
    }
    const std::vector<double> floor = floors_of(rules.d_floor_share, rules.variances);
    std::vector<double> inverse = pm.inverse, logdet = pm.logdet;
    std::vector<double> xd = m.specific_variances, xb = m.loadings, xbeta(gu * pu * static_cast<std::size_t>(q), 0.0);
    const FactorProblem fp{p, q, equal ? 1 : 2, r.model.weights, xvar, nullptr, floor, true};
    const FactorFit ff{g, inverse, logdet, xd, xb, xbeta};
    const Faopts faopts = {1, equal || m.common_d ? 1 : 0, 0};
    FactorWork work;
    work.size(p, q);
    work.stable_logdet = true;
    const int steps = rules.factor_steps > 0 ? rules.factor_steps : 10;
    for (int step = 0; step < steps; ++step) {
        const Status st = factor_update(fp, ff, faopts, work);
        if (static_cast<int>(st) > 0) {
            r.status = static_cast<int>(st);
            r.message = "the factor step of a component failed (code " + std::to_string(r.status) + ")";
            r.model = m;
            return r;
        }
    }
    r.model.loadings = xb;
    r.model.specific_variances = xd;
    return r;
}
}  // namespace

StartSums start_sums(int g, int p, const StartPass& pass, const double* x, std::int64_t n, const double* w,
                     int threads) {
    if (g < 1 || p < 1) throw RequestError(RuleBreak{"start_sums", "expected g and p of at least 1"});
    const std::size_t gp = static_cast<std::size_t>(g) * static_cast<std::size_t>(p);
    const std::size_t sets = pass.shared ? 1 : static_cast<std::size_t>(g);
    if (pass.centres.size() != gp || pass.k < 0 ||
        pass.u.size() != sets * static_cast<std::size_t>(p) * static_cast<std::size_t>(pass.k))
        throw RequestError(RuleBreak{"start_sums", "the pass's centres or products do not fit g = " +
                                                       std::to_string(g) + ", p = " + std::to_string(p)});
    check_finite("start_sums", x, n, p);
    return public_sums(lowrank::setup_sums(g, p, engine_pass(pass), x, n, w, threads));
}

void merge_start_sums(StartSums& into, const StartSums& chunk) {
    lowrank::SetupSums a = engine_sums(std::move(into));
    lowrank::merge(a, engine_sums(StartSums(chunk)));
    into = public_sums(std::move(a));
}

Mixture start_by_passes(const Mixture& shape, const StartRules& rules, const StartPassFn& pass) {
    const lowrank::SetupPassFn each = [&](const lowrank::SetupPass& request) {
        return engine_sums(pass(public_pass(request)));
    };
    return setup_of(shape, rules, each, "FitRequest.partition");
}

Mixture start_from_parameters(const Mixture& shape, const StoredParameters& stored, const StartRules& rules) {
    const std::size_t g = static_cast<std::size_t>(shape.g), p = static_cast<std::size_t>(shape.p);
    if (stored.weights.size() != g)
        throw RequestError(RuleBreak{"FitRequest.parameters.weights", "expected " + std::to_string(g) + " values"});
    if (stored.means.size() != g * p)
        throw RequestError(RuleBreak{"FitRequest.parameters.means", "expected " + std::to_string(g * p) + " values"});
    if (stored.covariances.size() != g * p * p)
        throw RequestError(
            RuleBreak{"FitRequest.parameters.covariances", "expected " + std::to_string(g * p * p) + " values"});
    double total = 0.0;
    for (double w : stored.weights) total += w;
    // The sums a pass over observations of these moments would give, with
    // weights that add to 1: a = w, r1 = a (mu - c), r2 = a (S_kk + (mu - c)^2),
    // ry = a (S + (mu - c)(mu - c)') U.
    const lowrank::SetupPassFn pass = [&](const lowrank::SetupPass& request) {
        lowrank::SetupSums s;
        const std::size_t k = static_cast<std::size_t>(request.k);
        s.g = shape.g;
        s.p = shape.p;
        s.k = request.k;
        s.count = 1;
        s.a.resize(g);
        s.r1.resize(g * p);
        s.r2.resize(g * p);
        s.ry.assign(g * p * k, 0.0);
        std::vector<double> dev(p), du(k);
        for (std::size_t i = 0; i < g; ++i) {
            const double a = stored.weights[i] / total;
            s.a[i] = a;
            const double* cov = stored.covariances.data() + i * p * p;
            auto at = [&](std::size_t r, std::size_t c) { return r >= c ? cov[r * p + c] : cov[c * p + r]; };
            for (std::size_t r = 0; r < p; ++r) {
                dev[r] = stored.means[i * p + r] - request.centres[i * p + r];
                s.r1[i * p + r] = a * dev[r];
                s.r2[i * p + r] = a * (at(r, r) + dev[r] * dev[r]);
            }
            if (k == 0) continue;
            const double* u = request.u.data() + (request.shared ? 0 : i) * p * k;
            std::fill(du.begin(), du.end(), 0.0);
            for (std::size_t t = 0; t < p; ++t)
                for (std::size_t c = 0; c < k; ++c) du[c] += dev[t] * u[t * k + c];
            for (std::size_t r = 0; r < p; ++r)
                for (std::size_t c = 0; c < k; ++c) {
                    double v = dev[r] * du[c];
                    for (std::size_t t = 0; t < p; ++t) v += at(r, t) * u[t * k + c];
                    s.ry[(i * p + r) * k + c] = a * v;
                }
        }
        return s;
    };
    return setup_of(shape, rules, pass, "FitRequest.parameters.covariances");
}

PassModel pass_model(const Mixture& m, Path path) {
    if (m.g < 1 || m.p < 1 || m.q < 1) throw RequestError(RuleBreak{"Mixture.g", "expected g, p and q of at least 1"});
    Mixture capped = m;
    for (double& v : capped.nu) v = std::min(v, 300.0);  // the E-step's cap
    const lowrank::MixtureTerms t = terms_of(capped);
    PassModel out;
    out.mixture = capped;
    const std::size_t g = static_cast<std::size_t>(m.g);
    for (std::size_t i = 0; i < g; ++i) {
        const lowrank::Terms& c = t.of(static_cast<int>(i));
        out.w.insert(out.w.end(), c.w.begin(), c.w.end());
        out.chol_m.insert(out.chol_m.end(), c.l.begin(), c.l.end());
        out.gamma.insert(out.gamma.end(), c.gamma.begin(), c.gamma.end());
        out.logdet.push_back(c.logdet);
    }
    if (path == Path::dense || (path == Path::automatic && dense_passes(m.p, m.q))) {
        out.dense = true;
        dense_inverses(capped, out.inverse, out.logdet);
    }
    return out;
}

ChunkStatistics chunk_statistics(const PassModel& model, const double* x, std::int64_t n, int threads) {
    check_finite("chunk_statistics", x, n, model.mixture.p);
    if (model.dense) return dense_statistics(model, x, n, threads);
    const lowrank::Model m = to_lowrank(model.mixture);
    const lowrank::MixtureTerms t = terms_of(model.mixture);
    lowrank::Statistics s;
    lowrank::Posterior post;
    lowrank::chunk_statistics(m, t, x, n, threads, s, post);
    return from_lowrank(std::move(s));
}

void merge_statistics(ChunkStatistics& into, const ChunkStatistics& chunk) {
    if (!chunk.r2packed.empty()) {
        if (into.count == 0 && into.tau_sum.empty()) {
            into = chunk;
            return;
        }
        into.count += chunk.count;
        into.zero_density += chunk.zero_density;
        into.log_likelihood += chunk.log_likelihood;
        for (auto f : {&ChunkStatistics::tau_sum, &ChunkStatistics::weight, &ChunkStatistics::r1,
                       &ChunkStatistics::r2diag, &ChunkStatistics::r2gamma, &ChunkStatistics::tlog,
                       &ChunkStatistics::r2packed})
            add_into(into.*f, chunk.*f);
        return;
    }
    lowrank::Statistics a = to_lowrank(into);
    lowrank::merge(a, to_lowrank(chunk));
    into = from_lowrank(std::move(a));
}

bool dense_passes(int p, int q) {
    return packed_size(p) <= 4 * static_cast<std::size_t>(p) * static_cast<std::size_t>(q) + 64;
}

UpdateResult update(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules) {
    if (model.dense) return dense_update(model, total, rules);
    const lowrank::Model m = to_lowrank(model.mixture);
    const lowrank::MixtureTerms t = terms_of(model.mixture);
    lowrank::UpdateRules ur;
    ur.factor_step = rules.factor_step;
    ur.floor = floors_of(rules.d_floor_share, rules.variances);
    lowrank::Model next;
    const lowrank::Outcome o = lowrank::update(m, t, to_lowrank(total), ur, next);
    UpdateResult r;
    r.status = o.status;
    r.message = o.message;
    r.model = from_lowrank(o.ok() ? next : m);
    r.model.centre = model.mixture.centre;
    r.model.scale = model.mixture.scale;
    return r;
}

Mixture update_model(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules) {
    UpdateResult r = update(model, total, rules);
    if (r.status != 0) throw RequestError(RuleBreak{"update_model", r.message});
    return std::move(r.model);
}

}  // namespace torva
