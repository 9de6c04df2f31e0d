#include "lowrank/woodbury.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/block_sums.h"
#include "engine/estep.h"
#include "engine/team.h"
#include "numeric/lanes.h"

namespace torva::lowrank {
namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;
// The dense E-step's single-precision constants, widened.
const double kPiEngine = static_cast<double>(3.14159265f);
const double kPropFloor = static_cast<double>(5e-41f);

}  // namespace

Outcome component_terms(const Model& m, int i, Terms& c) {
    const std::size_t p = static_cast<std::size_t>(m.p), q = static_cast<std::size_t>(m.q);
    const std::size_t iu = static_cast<std::size_t>(i);
    const double* b = m.loadings.data() + iu * p * q;
    const double* d = m.d.data() + iu * p;
    c.dinv.assign(p, 0.0);
    c.w.assign(p * q, 0.0);
    c.l.assign(q * q, 0.0);
    c.gamma.assign(p * q, 0.0);
    c.logdet = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        if (!(d[k] > 0.0))
            return {5, "component " + std::to_string(i + 1) + ": specific variance " + std::to_string(k + 1) +
                           " is not above 0"};
        c.logdet += std::log(d[k]);
        c.dinv[k] = 1.0 / d[k];
        for (std::size_t f = 0; f < q; ++f) c.w[k * q + f] = b[k * q + f] / d[k];
    }
    // M = I + B' W (lower triangle), then its Cholesky factor in place.
    for (std::size_t r = 0; r < q; ++r)
        for (std::size_t s = 0; s <= r; ++s) c.l[r * q + s] = r == s ? 1.0 : 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        const double* bk = b + k * q;
        const double* wk = c.w.data() + k * q;
        for (std::size_t r = 0; r < q; ++r)
            for (std::size_t s = 0; s <= r; ++s) c.l[r * q + s] += bk[r] * wk[s];
    }
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t s = 0; s <= r; ++s) {
            double sum = c.l[r * q + s];
            for (std::size_t t = 0; t < s; ++t) sum -= c.l[r * q + t] * c.l[s * q + t];
            if (r == s) {
                if (!(sum > 0.0))
                    return {5, "component " + std::to_string(i + 1) + ": I + B' D^-1 B is not positive definite"};
                c.l[r * q + r] = std::sqrt(sum);
            } else {
                c.l[r * q + s] = sum / c.l[s * q + s];
            }
        }
        c.logdet += 2.0 * std::log(c.l[r * q + r]);
    }
    // gamma = W M^-1: each row solves L L' g = w.
    for (std::size_t k = 0; k < p; ++k) {
        double* gk = c.gamma.data() + k * q;
        const double* wk = c.w.data() + k * q;
        for (std::size_t r = 0; r < q; ++r) {
            double sum = wk[r];
            for (std::size_t s = 0; s < r; ++s) sum -= c.l[r * q + s] * gk[s];
            gk[r] = sum / c.l[r * q + r];
        }
        for (std::size_t r = q; r-- > 0;) {
            double sum = gk[r];
            for (std::size_t s = r + 1; s < q; ++s) sum -= c.l[s * q + r] * gk[s];
            gk[r] = sum / c.l[r * q + r];
        }
    }
    return {};
}

Outcome mixture_terms(const Model& m, Constants constants, MixtureTerms& out) {
    const int g = m.g;
    const double p = static_cast<double>(m.p);
    out.constants = constants;
    out.comp.assign(m.equal ? 1 : static_cast<std::size_t>(g), Terms());
    for (std::size_t i = 0; i < out.comp.size(); ++i) {
        Outcome o = component_terms(m, static_cast<int>(i), out.comp[i]);
        if (!o.ok()) return o;
    }
    out.constant.assign(static_cast<std::size_t>(g), 0.0);
    out.log_weight.assign(static_cast<std::size_t>(g), 0.0);
    const bool engine = constants == Constants::engine;
    for (int i = 0; i < g; ++i) {
        const std::size_t iu = static_cast<std::size_t>(i);
        const double logdet = out.of(i).logdet;
        out.log_weight[iu] = std::log(m.weights[iu]);
        if (m.t()) {
            const double nu = m.nu[iu];
            out.constant[iu] = engine ? gammln(nu / 2.0 + p / 2.0) - logdet / 2.0 - p / 2.0 * std::log(nu * kPiEngine) -
                                            gammln(nu / 2.0)
                                      : std::lgamma((nu + p) / 2.0) - std::lgamma(nu / 2.0) -
                                            0.5 * p * std::log(nu * kPi) - 0.5 * logdet;
        } else {
            out.constant[iu] = engine ? p * std::log(2.0 * kPiEngine) : -0.5 * (p * std::log(2.0 * kPi) + logdet);
        }
    }
    return {};
}

double distance(const Model& m, const MixtureTerms& t, int i, const double* x, double* rg, double* scratch) {
    const std::size_t p = static_cast<std::size_t>(m.p), q = static_cast<std::size_t>(m.q);
    const Terms& c = t.of(i);
    const double* mu = m.means.data() + static_cast<std::size_t>(i) * p;
    double* v = scratch;
    std::fill(v, v + q, 0.0);
    double dd = 0.0;
    const double* w = c.w.data();
    for (std::size_t k = 0; k < p; ++k) {
        const double r = x[k] - mu[k];
        dd += r * r * c.dinv[k];
        const double* wk = w + k * q;
        for (std::size_t f = 0; f < q; ++f) v[f] += r * wk[f];
    }
    return finish_distance(t, i, m.q, dd, v, rg);
}

double finish_distance(const MixtureTerms& t, int i, int qi, double dd, double* v, double* rg) {
    const std::size_t q = static_cast<std::size_t>(qi);
    const Terms& c = t.of(i);
    // y = L^-1 W' r by forward substitution, in place.
    double yy = 0.0;
    for (std::size_t f = 0; f < q; ++f) {
        double sum = v[f];
        for (std::size_t s = 0; s < f; ++s) sum -= c.l[f * q + s] * v[s];
        v[f] = sum / c.l[f * q + f];
        yy += v[f] * v[f];
    }
    if (rg != nullptr) {
        // r' gamma = L^-T y.
        for (std::size_t f = q; f-- > 0;) {
            double sum = v[f];
            for (std::size_t s = f + 1; s < q; ++s) sum -= c.l[s * q + f] * rg[s];
            rg[f] = sum / c.l[f * q + f];
        }
    }
    // A distance beyond the doubles is a density of 0, not inf - inf.
    return std::isfinite(dd) ? std::max(dd - yy, 0.0) : dd;
}


namespace {

// Variables per transposed panel (panel x kSumBlock doubles, 128 KiB: the
// second-level cache) and rows per step of the kernel (two vectors).
constexpr int kProductPanel = 64;
constexpr int kProductRows = 16;
constexpr std::size_t kRows = static_cast<std::size_t>(kSumBlock);
// Doubles from one variable's row of the transposed panel to the next: a
// line more than a block, so that the panel's rows fall in different sets
// of the first-level cache (2 KiB apart they share two of its 64 sets).
constexpr std::size_t kPitch = kRows + 8;

// One component's step over a panel: xt the panel transposed (w rows
// kPitch apart), mu and dinv from the panel's first variable, v from its
// first row and the step's first column (k columns a row), prod from the
// step's first column's sums, dd the distance sums.
struct PanelStep {
    const double* xt = nullptr;
    int w = 0;
    const double* mu = nullptr;
    const double* dinv = nullptr;
    const double* v = nullptr;
    int k = 0;
    double* prod = nullptr;
    double* dd = nullptr;
};

// Columns f0..f0+F-1 of the products (and with Dist the dd sums) of rows
// j..j+15 over the panel's w variables: the sums so far are read, the
// panel's terms added variable by variable, and the sums written back.
template <int F, bool Dist>
void rows_kernel(const PanelStep& st, std::size_t j) {
    const double* xt = st.xt;
    const double *mu = st.mu, *dinv = st.dinv, *v = st.v;
    const int w = st.w, k = st.k;
    double *prod = st.prod, *dd = st.dd;
    v8 a0[F > 0 ? F : 1], a1[F > 0 ? F : 1];
    #pragma GCC unroll 8
    for (int f = 0; f < F; ++f) {
        a0[f] = load8(prod + static_cast<std::size_t>(f) * kRows + j);
        a1[f] = load8(prod + static_cast<std::size_t>(f) * kRows + j + 8);
    }
    v8 d0 = {}, d1 = {};
    if (Dist) {
        d0 = load8(dd + j);
        d1 = load8(dd + j + 8);
    }
    for (int kk = 0; kk < w; ++kk) {
        const double* xk = xt + static_cast<std::size_t>(kk) * kPitch + j;
        const v8 r0 = load8(xk) - mu[kk];
        const v8 r1 = load8(xk + 8) - mu[kk];
        if (Dist) {
            d0 += r0 * r0 * dinv[kk];
            d1 += r1 * r1 * dinv[kk];
        }
        const double* vk = v + static_cast<std::size_t>(kk) * static_cast<std::size_t>(k);
        #pragma GCC unroll 8
        for (int f = 0; f < F; ++f) {
            a0[f] += r0 * vk[f];
            a1[f] += r1 * vk[f];
        }
    }
    #pragma GCC unroll 8
    for (int f = 0; f < F; ++f) {
        store8(prod + static_cast<std::size_t>(f) * kRows + j, a0[f]);
        store8(prod + static_cast<std::size_t>(f) * kRows + j + 8, a1[f]);
    }
    if (Dist) {
        store8(dd + j, d0);
        store8(dd + j + 8, d1);
    }
}

template <bool Dist>
void rows_chunk(int cols, const PanelStep& st, std::size_t j) {
    switch (cols) {
        case 0: rows_kernel<0, Dist>(st, j); break;
        case 1: rows_kernel<1, Dist>(st, j); break;
        case 2: rows_kernel<2, Dist>(st, j); break;
        case 3: rows_kernel<3, Dist>(st, j); break;
        case 4: rows_kernel<4, Dist>(st, j); break;
        case 5: rows_kernel<5, Dist>(st, j); break;
        case 6: rows_kernel<6, Dist>(st, j); break;
        case 7: rows_kernel<7, Dist>(st, j); break;
        default: rows_kernel<8, Dist>(st, j); break;
    }
}

}  // namespace

void block_products(const BlockProducts& a, const double* x, int nb, ProductScratch& s) {
    const std::size_t g = static_cast<std::size_t>(a.g), p = static_cast<std::size_t>(a.p),
                      k = static_cast<std::size_t>(a.k);
    const bool dist = !a.dinv.empty();
    // Rows padded to whole steps; the padding rows (zeros) are never read back.
    const std::size_t rows = (static_cast<std::size_t>(nb) + kProductRows - 1) / kProductRows * kProductRows;
    s.panel.resize(kProductPanel * kPitch);
    s.prod.assign(g * k * kRows, 0.0);
    s.dd.assign(g * kRows, 0.0);
    if (rows > static_cast<std::size_t>(nb)) std::fill(s.panel.begin(), s.panel.end(), 0.0);
    for (std::size_t k0 = 0; k0 < p; k0 += kProductPanel) {
        const int w = static_cast<int>(std::min<std::size_t>(kProductPanel, p - k0));
        // The transpose eight rows at a time, each store a whole line (a
        // value at a time, each store to a line 2 KiB from the last, took a
        // third of the pass; squares of 8 x 8 through shuffles were slower).
        const std::size_t whole = static_cast<std::size_t>(nb) / 8 * 8;
        for (std::size_t j = 0; j < whole; j += 8) {
            const double* xj = x + j * p + k0;
            // The rows' next panel into the second-level cache, a panel's
            // work ahead: the memory's streams cannot follow 256 rows.
            if (k0 + kProductPanel < p) {
                const std::size_t ahead = std::min<std::size_t>(kProductPanel, p - k0 - kProductPanel);
                for (std::size_t e = 0; e < 8; ++e)
                    for (std::size_t kk = 0; kk < ahead; kk += 8)
                        __builtin_prefetch(xj + e * p + kProductPanel + kk, 0, 2);
            }
            for (int kk = 0; kk < w; ++kk) {
                const v8 col = {xj[kk],         xj[p + kk],     xj[2 * p + kk], xj[3 * p + kk],
                                xj[4 * p + kk], xj[5 * p + kk], xj[6 * p + kk], xj[7 * p + kk]};
                store8(s.panel.data() + static_cast<std::size_t>(kk) * kPitch + j, col);
            }
        }
        for (std::size_t j = whole; j < static_cast<std::size_t>(nb); ++j) {
            const double* xj = x + j * p + k0;
            for (int kk = 0; kk < w; ++kk) s.panel[static_cast<std::size_t>(kk) * kPitch + j] = xj[kk];
        }
        for (std::size_t i = 0; i < g; ++i) {
            const double* mu = a.mu + i * p + k0;
            const double* dinv = dist ? a.dinv[i] + k0 : nullptr;
            const double* v = a.v[i] + k0 * k;
            double* prod = s.prod.data() + i * k * kRows;
            double* dd = s.dd.data() + i * kRows;
            for (std::size_t j = 0; j < rows; j += kProductRows) {
                // Eight columns at a time; the distance sums with the first.
                std::size_t f0 = 0;
                do {
                    const int cols = static_cast<int>(std::min<std::size_t>(8, k - f0));
                    const PanelStep st{s.panel.data(), w, mu, dinv, v + f0, a.k, prod + f0 * kRows, dd};
                    if (dist && f0 == 0)
                        rows_chunk<true>(cols, st, j);
                    else
                        rows_chunk<false>(cols, st, j);
                    f0 += 8;
                } while (f0 < k);
            }
        }
    }
}

BlockProducts distance_products(const Model& m, const MixtureTerms& t) {
    BlockProducts a;
    a.g = m.g;
    a.p = m.p;
    a.k = m.q;
    a.mu = m.means.data();
    for (int i = 0; i < m.g; ++i) {
        a.v.push_back(t.of(i).w.data());
        a.dinv.push_back(t.of(i).dinv.data());
    }
    return a;
}

double log_density(const Model& m, const MixtureTerms& t, int i, double delta) {
    const std::size_t iu = static_cast<std::size_t>(i);
    const double p = static_cast<double>(m.p);
    const double lw = t.log_weight[iu];
    if (t.constants == Constants::engine) {
        // The dense E-step's expressions, its log proportion added last.
        if (m.t()) {
            const double nu = m.nu[iu];
            return lw + (t.constant[iu] - ((nu + p) / 2.0) * std::log(delta / nu + 1.0));
        }
        return lw + -0.5 * (delta + t.of(i).logdet + t.constant[iu]);
    }
    if (m.t()) {
        const double nu = m.nu[iu];
        return lw + t.constant[iu] - 0.5 * (nu + p) * std::log1p(delta / nu);
    }
    return lw + t.constant[iu] - 0.5 * delta;
}

bool posteriors(const Model& m, const double* lf, double* tau, double& ll) {
    const int g = m.g;
    const double* t = m.weights.data();
    bool have = false;
    double top = 0.0;
    for (int i = 0; i < g; ++i)
        if (t[i] > kPropFloor && (!have || lf[i] > top)) {
            top = lf[i];
            have = true;
        }
    if (!have || top == -std::numeric_limits<double>::infinity()) {
        std::fill(tau, tau + g, 0.0);
        return false;
    }
    double sum = 0.0;
    for (int i = 0; i < g; ++i) {
        tau[i] = t[i] < kPropFloor ? 0.0 : std::exp(lf[i] - top);
        if (t[i] > kPropFloor) sum += tau[i];
    }
    if (sum == 0.0 || !std::isfinite(sum)) {
        std::fill(tau, tau + g, 0.0);
        return false;
    }
    for (int i = 0; i < g; ++i) tau[i] = t[i] < kPropFloor ? 0.0 : tau[i] / sum;
    ll = std::log(sum) + top;
    return true;
}

Outcome mixture_density(const Model& m, const double* x, std::int64_t n, bool with_posteriors, int threads,
                        Density& out) {
    MixtureTerms terms;
    Outcome o = mixture_terms(m, Constants::exact, terms);
    if (!o.ok()) return o;
    const std::size_t g = static_cast<std::size_t>(m.g), p = static_cast<std::size_t>(m.p);
    const std::size_t nn = static_cast<std::size_t>(n);
    out.log_density.assign(nn, 0.0);
    out.posteriors.assign(with_posteriors ? nn * g : 0, 0.0);
    const int nthreads = threads > 0 ? std::min(threads, std::max(1, sum_blocks(static_cast<int>(n))))
                                     : work_threads(static_cast<double>(n) * g * p * (m.q + 1), static_cast<int>(n),
                                                    Execution{threads});
    const int nblocks = sum_blocks(static_cast<int>(n));
    std::atomic<int> next{0};
    const BlockProducts products = distance_products(m, terms);
    run_team(nthreads, [&](int) {
        std::vector<double> lf(g), tau(g), delta;
        ProductScratch scratch;
        for (;;) {
            const int b = next.fetch_add(1);
            if (b >= nblocks) break;
            const std::size_t j0 = static_cast<std::size_t>(b) * kSumBlock;
            const std::size_t j1 = std::min(nn, j0 + kSumBlock);
            block_products(products, x + j0 * p, static_cast<int>(j1 - j0), scratch);
            block_distances(terms, static_cast<int>(g), m.q, scratch, static_cast<int>(j1 - j0), nullptr, delta);
            for (std::size_t j = j0; j < j1; ++j) {
                const std::size_t jj = j - j0;
                for (std::size_t i = 0; i < g; ++i)
                    lf[i] = log_density(m, terms, static_cast<int>(i), delta[i * kSumBlock + jj]);
                double ll = -std::numeric_limits<double>::infinity();
                if (!posteriors(m, lf.data(), tau.data(), ll)) ll = -std::numeric_limits<double>::infinity();
                out.log_density[j] = ll;
                if (with_posteriors) std::copy(tau.begin(), tau.end(), out.posteriors.begin() + static_cast<std::ptrdiff_t>(j * g));
            }
        }
    });
    out.log_likelihood = 0.0;
    for (double v : out.log_density) out.log_likelihood += v;
    return {};
}

namespace {

// finish_distance for `count` (1 to kDistanceLanes) observations side by
// side, component i: observation c's dd at dd[c] and its v at
// v[f * kSumBlock + c] (ProductScratch's layout; not overwritten), its rg,
// when rg is given, at rg + c * rg_stride. Each lane takes
// finish_distance's operations in its order. work holds 2 q kDistanceLanes
// doubles.
constexpr int kDistanceLanes = 8;
static_assert(kSumBlock % kDistanceLanes == 0, "a block holds whole groups of lanes");
struct DistanceLanes {
    const double* dd = nullptr;
    const double* v = nullptr;
    int count = 0;
    double* rg = nullptr;
    std::size_t rg_stride = 0;
};
void finish_distances(const MixtureTerms& t, int i, int qi, const DistanceLanes& lanes, double* work, double* delta) {
    const std::size_t q = static_cast<std::size_t>(qi);
    const std::size_t L = static_cast<std::size_t>(kDistanceLanes);
    const Terms& c = t.of(i);
    double* y = work;       // q x L: y = L^-1 W' r
    double* rgv = work + q * L;  // q x L: r' gamma = L^-T y
    v8 yy = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t f = 0; f < q; ++f) {
        v8 sum = load8(lanes.v + f * static_cast<std::size_t>(kSumBlock));
        for (std::size_t s = 0; s < f; ++s) sum -= c.l[f * q + s] * load8(y + s * L);
        const v8 vf = sum / c.l[f * q + f];
        store8(y + f * L, vf);
        yy += vf * vf;
    }
    if (lanes.rg != nullptr) {
        for (std::size_t f = q; f-- > 0;) {
            v8 sum = load8(y + f * L);
            for (std::size_t s = f + 1; s < q; ++s) sum -= c.l[s * q + f] * load8(rgv + s * L);
            store8(rgv + f * L, sum / c.l[f * q + f]);
        }
        for (int k = 0; k < lanes.count; ++k)
            for (std::size_t f = 0; f < q; ++f)
                lanes.rg[static_cast<std::size_t>(k) * lanes.rg_stride + f] = rgv[f * L + static_cast<std::size_t>(k)];
    }
    double yl[kDistanceLanes];
    store8(yl, yy);
    for (int k = 0; k < lanes.count; ++k) {
        const double dd = lanes.dd[k];
        // A distance beyond the doubles is a density of 0, not inf - inf.
        delta[k] = std::isfinite(dd) ? std::max(dd - yl[k], 0.0) : dd;
    }
}

}  // namespace

void block_distances(const MixtureTerms& t, int g, int qi, const ProductScratch& s, int nb, double* rg,
                     std::vector<double>& delta) {
    const std::size_t q = static_cast<std::size_t>(qi), gu = static_cast<std::size_t>(g);
    const std::size_t L = static_cast<std::size_t>(kDistanceLanes), B = static_cast<std::size_t>(kSumBlock);
    std::vector<double> work(2 * q * L);
    delta.resize(gu * B);
    for (int j = 0; j < nb; j += kDistanceLanes) {
        const std::size_t ju = static_cast<std::size_t>(j);
        const int count = std::min(kDistanceLanes, nb - j);
        for (std::size_t i = 0; i < gu; ++i) {
            const DistanceLanes at{s.dd.data() + i * B + ju, s.prod.data() + i * q * B + ju, count,
                                   rg != nullptr ? rg + (ju * gu + i) * q : nullptr, gu * q};
            finish_distances(t, static_cast<int>(i), qi, at, work.data(), delta.data() + i * B + ju);
        }
    }
}

}  // namespace torva::lowrank
