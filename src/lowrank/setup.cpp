#include "lowrank/setup.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/block_sums.h"
#include "factor/eigen.h"
#include "lowrank/statistics.h"
#include "numeric/packed.h"
#include "parallel/thread_team.h"

namespace torva::lowrank {
namespace {

constexpr int kOversample = 8;
constexpr int kMaxSweeps = 60;
// A Ritz pair is taken once ||A x - theta x|| <= kResidual theta_1: its
// value is then within kResidual^2 theta_1^2 / gap of an eigenvalue and its
// vector within kResidual theta_1 / gap of the eigenvector, far closer than
// the fit's first iterations move a start's loadings. (At 1e-11 the
// Fashion-MNIST starts took 35 to 41 sweeps, at 1e-6 15 to 17.)
constexpr double kResidual = 1e-6;
// A set whose members number at most kGramPerColumn times the block's
// columns (and at most p) takes its eigenpairs exactly from the members'
// m x m Gram matrix (O(m^2 p + m^3)), cheaper there than the sweeps' O(m p k)
// each, and exact where the sweeps converge slowly (m - 1 nearly equal
// eigenvalues of a start of a few observations in many variables).
constexpr int kGramPerColumn = 8;

// Orthonormal columns of v (p x k, row-major) by Gram-Schmidt twice; a
// column that vanishes is replaced by a unit vector along the first axis
// not yet spanned.
void orthonormalise(int p, int k, double* v) {
    const std::size_t pu = static_cast<std::size_t>(p), ku = static_cast<std::size_t>(k);
    for (std::size_t c = 0; c < ku; ++c) {
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t o = 0; o < c; ++o) {
                double dot = 0.0;
                for (std::size_t r = 0; r < pu; ++r) dot += v[r * ku + o] * v[r * ku + c];
                for (std::size_t r = 0; r < pu; ++r) v[r * ku + c] -= dot * v[r * ku + o];
            }
        double norm = 0.0;
        for (std::size_t r = 0; r < pu; ++r) norm += v[r * ku + c] * v[r * ku + c];
        norm = std::sqrt(norm);
        if (!(norm > 1e-300)) {
            for (std::size_t r = 0; r < pu; ++r) v[r * ku + c] = r == c % pu ? 1.0 : 0.0;
            --c;  // again, against the earlier columns
            continue;
        }
        for (std::size_t r = 0; r < pu; ++r) v[r * ku + c] /= norm;
    }
}

// A value in [-0.5, 0.5) from a counter: the start of the iteration, the
// same on every run and thread count, and drawing nothing from the run's
// generator.
double hashed(std::uint64_t key) {
    std::uint64_t z = key * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5;
}

// Eigenpairs of a symmetric k x k matrix h (full), descending, vectors as
// the columns of e (k x k).
void small_eigen(int k, const std::vector<double>& h, std::vector<double>& lam, std::vector<double>& e) {
    const std::size_t ku = static_cast<std::size_t>(k);
    lam.assign(ku, 0.0);
    e.assign(ku * ku, 0.0);
    if (k == 1) {
        lam[0] = h[0];
        e[0] = 1.0;
        return;
    }
    std::vector<double> packed(packed_size(k)), off(ku);
    for (int r = 0; r < k; ++r)
        for (int c = 0; c <= r; ++c)
            packed[ic(r, c)] = 0.5 * (h[static_cast<std::size_t>(r) * ku + c] + h[static_cast<std::size_t>(c) * ku + r]);
    int fail = 0;
    tdiag(k, packed.data(), lam.data(), off.data(), e.data(), fail);
    lrvt(k, lam.data(), off.data(), e.data(), fail);
}

}  // namespace

SetupReport gram_eigenpairs(int p, int q, int m, const double* rows, int threads, double* values, double* vectors) {
    const std::size_t pu = static_cast<std::size_t>(p), qu = static_cast<std::size_t>(q),
                      mu = static_cast<std::size_t>(m);
    std::fill(values, values + qu, 0.0);
    std::fill(vectors, vectors + pu * qu, 0.0);
    if (m == 0) return {};
    // G = Y Y', each entry a sum over the variables in order.
    std::vector<double> gram(mu * mu);
    std::atomic<int> next{0};
    const int nthreads = std::max(1, std::min(m, pass_threads(threads, 0.5 * static_cast<double>(m) * m * p, m)));
    run_team(nthreads, [&](int) {
        for (int a; (a = next.fetch_add(1)) < m;) {
            const double* ya = rows + static_cast<std::size_t>(a) * pu;
            for (int b = 0; b <= a; ++b) {
                const double* yb = rows + static_cast<std::size_t>(b) * pu;
                double sum = 0.0;
                for (std::size_t r = 0; r < pu; ++r) sum += ya[r] * yb[r];
                gram[static_cast<std::size_t>(a) * mu + static_cast<std::size_t>(b)] = sum;
                gram[static_cast<std::size_t>(b) * mu + static_cast<std::size_t>(a)] = sum;
            }
        }
    });
    std::vector<double> lam, e;
    small_eigen(m, gram, lam, e);
    // v_c = Y' u_c / sqrt(lambda_c); a value at rounding level of the
    // largest has no direction and is left 0.
    const int top = std::min(q, m);
    for (int c = 0; c < top; ++c) {
        const double l = lam[static_cast<std::size_t>(c)];
        if (!(l > 1e-13 * std::max(lam[0], 0.0))) break;
        values[c] = l;
        const double scale = 1.0 / std::sqrt(l);
        for (std::size_t r = 0; r < pu; ++r) {
            double sum = 0.0;
            for (std::size_t a = 0; a < mu; ++a) sum += rows[a * pu + r] * e[a * mu + static_cast<std::size_t>(c)];
            vectors[r * qu + static_cast<std::size_t>(c)] = sum * scale;
        }
    }
    return {};
}

SetupReport top_eigenpairs(int sets, int p, int q, const ApplyFn& apply, EigenSets& out) {
    const int k = std::min(p, q + kOversample);
    const int qk = std::min(q, k);
    const std::size_t pu = static_cast<std::size_t>(p), ku = static_cast<std::size_t>(k),
                      qu = static_cast<std::size_t>(q), su = static_cast<std::size_t>(sets);
    std::vector<double> v(su * pu * ku, 0.0), z;
    for (std::size_t s = 0; s < su; ++s) {
        double* vs = v.data() + s * pu * ku;
        if (k == p) {
            for (std::size_t r = 0; r < pu; ++r) vs[r * ku + r] = 1.0;
        } else {
            for (std::size_t r = 0; r < pu; ++r)
                for (std::size_t c = 0; c < ku; ++c) vs[r * ku + c] = hashed((s * pu + r) * ku + c);
            orthonormalise(p, k, vs);
        }
    }
    out.values.assign(su * qu, 0.0);
    out.vectors.assign(su * pu * qu, 0.0);
    SetupReport report;
    std::vector<double> h(ku * ku), lam, e, x(pu * ku), ax(pu * ku);
    for (int sweep = 1;; ++sweep) {
        apply(v, k, z);
        report.sweeps = sweep;
        bool all = true;
        for (std::size_t s = 0; s < su; ++s) {
            const double* vs = v.data() + s * pu * ku;
            const double* zs = z.data() + s * pu * ku;
            std::fill(h.begin(), h.end(), 0.0);
            for (std::size_t r = 0; r < pu; ++r)
                for (std::size_t a = 0; a < ku; ++a)
                    for (std::size_t b = 0; b < ku; ++b) h[a * ku + b] += vs[r * ku + a] * zs[r * ku + b];
            small_eigen(k, h, lam, e);
            // Ritz vectors X = V E and A X = Z E.
            for (std::size_t r = 0; r < pu; ++r)
                for (std::size_t c = 0; c < ku; ++c) {
                    double sx = 0.0, sz = 0.0;
                    for (std::size_t a = 0; a < ku; ++a) {
                        sx += vs[r * ku + a] * e[a * ku + c];
                        sz += zs[r * ku + a] * e[a * ku + c];
                    }
                    x[r * ku + c] = sx;
                    ax[r * ku + c] = sz;
                }
            double worst = 0.0;
            for (int c = 0; c < qk; ++c) {
                double res = 0.0;
                for (std::size_t r = 0; r < pu; ++r) {
                    const double d = ax[r * ku + c] - lam[c] * x[r * ku + c];
                    res += d * d;
                }
                worst = std::max(worst, std::sqrt(res));
            }
            const bool done = k == p || worst <= kResidual * std::max(std::fabs(lam[0]), 1e-300);
            all = all && done;
            for (int c = 0; c < qk; ++c) {
                out.values[s * qu + c] = lam[c];
                for (std::size_t r = 0; r < pu; ++r) out.vectors[(s * pu + r) * qu + c] = x[r * ku + c];
            }
            // The next sweep's basis: A X, orthonormalised.
            double* vn = v.data() + s * pu * ku;
            std::copy(ax.begin(), ax.end(), vn);
            orthonormalise(p, k, vn);
        }
        if (all) break;
        if (sweep >= kMaxSweeps) {
            report.converged = false;
            break;
        }
    }
    return report;
}

SetupSums setup_sums(int g, int p, const SetupPass& pass, const double* x, std::int64_t n, const double* w,
                     int threads) {
    SetupSums s;
    s.g = g;
    s.p = p;
    s.k = pass.k;
    s.count = n;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p);
    const std::size_t nn = static_cast<std::size_t>(n);
    // a_i = sum w, in fixed blocks.
    s.a.assign(gu, 0.0);
    std::vector<double> part(gu);
    for (std::size_t j0 = 0; j0 < nn; j0 += kSumBlock) {
        std::fill(part.begin(), part.end(), 0.0);
        for (std::size_t j = j0; j < std::min(nn, j0 + kSumBlock); ++j)
            for (std::size_t i = 0; i < gu; ++i) part[i] += w[j * gu + i];
        for (std::size_t i = 0; i < gu; ++i) s.a[i] += part[i];
    }
    std::vector<double> y;
    const Centred about{Rows{x, n, threads}, g, p, pass.centres.data()};
    // Each observation projected only for the components that weigh it.
    if (pass.k > 0) project_members(about, w, Projection{pass.u.data(), pass.shared, pass.k}, y);
    WeightedSums sums;
    accumulate(about, Weighting{w, pass.k > 0 ? y.data() : nullptr, pass.k}, sums);
    s.r1 = std::move(sums.r1);
    s.r2 = std::move(sums.r2diag);
    s.ry = std::move(sums.r2y);
    if (pass.fourth) {
        s.fourth.assign(gu, 0.0);
        s.fourth_weight.assign(gu, 0.0);
        for (std::size_t i = 0; i < gu; ++i) {
            double b = 0.0, total = 0.0;
            const double* mu = pass.centres.data() + i * pu;
            for (std::size_t j = 0; j < nn; ++j) {
                const double wj = w[j * gu + i];
                const double* xj = x + j * pu;
                for (std::size_t k = 0; k < pu; ++k) {
                    const double dv = xj[k] - mu[k];
                    const double d2 = dv * dv;
                    b += wj * (d2 * d2);
                    total += wj;
                }
            }
            s.fourth[i] = b;
            s.fourth_weight[i] = total;
        }
    }
    return s;
}

void merge(SetupSums& into, const SetupSums& chunk) {
    if (into.a.empty() && into.count == 0) {
        into = chunk;
        return;
    }
    into.count += chunk.count;
    auto add = [](std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) a.clear();  // a chunk without them: none
        for (std::size_t e = 0; e < a.size(); ++e) a[e] += b[e];
    };
    add(into.a, chunk.a);
    add(into.r1, chunk.r1);
    add(into.r2, chunk.r2);
    add(into.ry, chunk.ry);
    add(into.fourth, chunk.fourth);
    add(into.fourth_weight, chunk.fourth_weight);
}

Outcome setup_from_weights(const Model& shape, const double* x, std::int64_t n, const double* w,
                           const SetupOptions& opt, Model& out, SetupReport* report) {
    const SetupPassFn pass = [&](const SetupPass& request) {
        return setup_sums(shape.g, shape.p, request, x, n, w, opt.threads);
    };
    SetupOptions in_memory = opt;
    in_memory.x = x;
    in_memory.w = w;
    return setup_by_passes(shape, in_memory, pass, out, report);
}

Outcome setup_by_passes(const Model& shape, const SetupOptions& opt, const SetupPassFn& pass, Model& out,
                        SetupReport* report) {
    out = shape;
    const int g = shape.g, p = shape.p, q = shape.q;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      qu = static_cast<std::size_t>(q);
    // The weighted sums about 0: a_i and the means.
    SetupPass about;
    about.centres.assign(gu * pu, 0.0);
    const SetupSums first = pass(about);
    const std::int64_t n = first.count;
    const std::vector<double>& a = first.a;
    if (a.size() != gu || first.r1.size() != gu * pu)
        return {22, "the start's first pass gave no sums for its " + std::to_string(g) + " components"};
    for (std::size_t i = 0; i < gu; ++i)
        if (!(a[i] > 0.0)) return {22, "component " + std::to_string(i + 1) + " of the start has no members"};
    out.weights.assign(gu, 0.0);
    for (std::size_t i = 0; i < gu; ++i) out.weights[i] = a[i] / static_cast<double>(n);
    out.means.assign(gu * pu, 0.0);
    for (std::size_t i = 0; i < gu; ++i)
        for (std::size_t k = 0; k < pu; ++k) out.means[i * pu + k] = first.r1[i * pu + k] / a[i];

    // diag S about the means (and the fourth powers for moment estimates of nu).
    about.centres = out.means;
    about.fourth = shape.t() && shape.nu_option == Nu::moments;
    const SetupSums second = pass(about);
    std::vector<double> sdiag(gu * pu), shift(gu * pu);
    for (std::size_t i = 0; i < gu; ++i)
        for (std::size_t k = 0; k < pu; ++k) {
            const std::size_t e = i * pu + k;
            shift[e] = second.r1[e] / a[i];
            sdiag[e] = (second.r2[e] - a[i] * shift[e] * shift[e]) / a[i];
        }

    // The sets of the set-up: one per component, or one under equal matrices.
    const bool pooled = shape.equal && !opt.first_only;
    const std::size_t sets = shape.equal ? 1 : gu;
    std::vector<double> sd(sets * pu, 0.0);
    for (std::size_t s = 0; s < sets; ++s)
        for (std::size_t k = 0; k < pu; ++k) {
            if (pooled) {
                double sum = 0.0;
                for (std::size_t i = 0; i < gu; ++i) sum += sdiag[i * pu + k] * a[i];
                sd[s * pu + k] = sum / static_cast<double>(n);
            } else {
                sd[s * pu + k] = sdiag[s * pu + k];
            }
        }
    // D = diag S, pooled over the components when common, then floored.
    std::vector<double> d = sd;
    if (shape.common_d || shape.equal)
        for (std::size_t k = 0; k < pu; ++k) {
            double sum = 0.0;
            for (std::size_t i = 0; i < gu; ++i) sum += d[(i < sets ? i : 0) * pu + k] * out.weights[i];
            for (std::size_t s = 0; s < sets; ++s) d[s * pu + k] = sum;
        }
    if (!opt.floor.empty())
        for (std::size_t s = 0; s < sets; ++s)
            for (std::size_t k = 0; k < pu; ++k)
                if (!(d[s * pu + k] >= opt.floor[k])) d[s * pu + k] = opt.floor[k];
    for (std::size_t e = 0; e < d.size(); ++e)
        if (!(d[e] > 0.0))
            return {5, "component " + std::to_string(e / pu + 1) + ": variable " + std::to_string(e % pu + 1) +
                           " has no variance in the start and no floor"};

    out.loadings.assign(gu * pu * qu, 0.0);
    out.d.assign(gu * pu, 0.0);
    if (opt.random_loadings) {
        // B_kl = z s / q, s the square root of the geometric mean of D.
        for (std::size_t s = 0; s < sets; ++s) {
            double logs = 0.0;
            for (std::size_t k = 0; k < pu; ++k) logs += std::log(d[s * pu + k]);
            const double scale = std::exp(0.5 * logs / static_cast<double>(p));
            double* b = out.loadings.data() + s * pu * qu;
            for (std::size_t e = 0; e < pu * qu; ++e) {
                double scratch = randnum(*opt.rng), z = 0.0;
                norm(*opt.rng, z, scratch);
                b[e] = z * scale / q;
            }
        }
    } else {
        // R_s V = D^-1/2 S_s D^-1/2 V from a pass over the weighted data.
        auto apply = [&](const std::vector<double>& v, int k, std::vector<double>& z) {
            const std::size_t ku = static_cast<std::size_t>(k);
            SetupPass product;
            product.centres = out.means;
            product.k = k;
            product.shared = sets == 1;
            product.u.assign(sets * pu * ku, 0.0);
            for (std::size_t s = 0; s < sets; ++s)
                for (std::size_t r = 0; r < pu; ++r)
                    for (std::size_t c = 0; c < ku; ++c)
                        product.u[(s * pu + r) * ku + c] = v[(s * pu + r) * ku + c] / std::sqrt(d[s * pu + r]);
            const SetupSums sums = pass(product);
            const std::vector<double>& u = product.u;
            const std::vector<double>& sry = sums.ry;
            z.assign(sets * pu * ku, 0.0);
            std::vector<double> su(ku);
            for (std::size_t i = 0; i < gu; ++i) {
                if (!pooled && sets == 1 && i > 0) break;
                const std::size_t s = sets == 1 ? 0 : i;
                // a S U = sum w r (r' U) - a shift (shift' U).
                const double* us = u.data() + s * pu * ku;
                std::fill(su.begin(), su.end(), 0.0);
                for (std::size_t r = 0; r < pu; ++r)
                    for (std::size_t c = 0; c < ku; ++c) su[c] += shift[i * pu + r] * us[r * ku + c];
                const double div = pooled ? static_cast<double>(n) : a[i];
                for (std::size_t r = 0; r < pu; ++r) {
                    const double root = std::sqrt(d[s * pu + r]);
                    for (std::size_t c = 0; c < ku; ++c)
                        z[(s * pu + r) * ku + c] +=
                            (sry[(i * pu + r) * ku + c] - a[i] * shift[i * pu + r] * su[c]) / div / root;
                }
            }
        };
        // The members of each set (observation, component) with w > 0, when
        // the rows are in memory.
        const double* x = opt.x;
        const double* w = opt.w;
        const std::size_t nn = x != nullptr && w != nullptr ? static_cast<std::size_t>(n) : 0;
        std::vector<std::vector<std::pair<std::size_t, std::size_t>>> members(sets);
        for (std::size_t j = 0; j < nn; ++j)
            for (std::size_t i = 0; i < gu; ++i) {
                if (w[j * gu + i] == 0.0 || (!pooled && sets == 1 && i > 0)) continue;
                members[sets == 1 ? 0 : i].emplace_back(j, i);
            }
        const std::size_t gram_most =
            std::min<std::size_t>(pu, static_cast<std::size_t>(kGramPerColumn) * std::min(p, q + kOversample));
        bool gram = nn > 0;
        for (const auto& ms : members) gram = gram && ms.size() <= gram_most;
        EigenSets eig;
        if (gram) {
            // R_s = Y'Y with the rows sqrt(w / div) D^-1/2 (x_j - mu_i - shift_i).
            eig.values.assign(sets * qu, 0.0);
            eig.vectors.assign(sets * pu * qu, 0.0);
            std::vector<double> rows;
            for (std::size_t s = 0; s < sets; ++s) {
                const auto& ms = members[s];
                rows.assign(ms.size() * pu, 0.0);
                for (std::size_t row = 0; row < ms.size(); ++row) {
                    const auto [j, i] = ms[row];
                    const double f = std::sqrt(w[j * gu + i] / (pooled ? static_cast<double>(n) : a[i]));
                    for (std::size_t r = 0; r < pu; ++r)
                        rows[row * pu + r] = f * (x[j * pu + r] - out.means[i * pu + r] - shift[i * pu + r]) /
                                           std::sqrt(d[s * pu + r]);
                }
                gram_eigenpairs(p, q, static_cast<int>(ms.size()), rows.data(), opt.threads,
                                eig.values.data() + s * qu, eig.vectors.data() + s * pu * qu);
            }
            if (report) *report = SetupReport{0, true};
        } else {
            const SetupReport rep = top_eigenpairs(static_cast<int>(sets), p, q, apply, eig);
            if (report) *report = rep;
        }
        const int qp = std::min(q, p);
        for (std::size_t s = 0; s < sets; ++s) {
            // The trailing eigenvalues' mean from the trace of R.
            double trace = 0.0, top = 0.0;
            for (std::size_t k = 0; k < pu; ++k) trace += sd[s * pu + k] / d[s * pu + k];
            for (int c = 0; c < qp; ++c) top += eig.values[s * qu + static_cast<std::size_t>(c)];
            const double sigma2 = q < p ? (trace - top) / (p - q) : 0.0;
            double* b = out.loadings.data() + s * pu * qu;
            for (int c = 0; c < qp; ++c) {
                const double diff = eig.values[s * qu + static_cast<std::size_t>(c)] - sigma2;
                const double root = diff > 0.0 ? std::sqrt(diff) : 0.0;
                for (std::size_t r = 0; r < pu; ++r)
                    b[r * qu + static_cast<std::size_t>(c)] =
                        std::sqrt(d[s * pu + r]) * (root * eig.vectors[(s * pu + r) * qu + static_cast<std::size_t>(c)]);
            }
        }
    }
    for (std::size_t i = 0; i < gu; ++i) {
        const std::size_t s = sets == 1 ? 0 : i;
        std::copy_n(d.data() + s * pu, pu, out.d.data() + i * pu);
        if (s != i) std::copy_n(out.loadings.data(), pu * qu, out.loadings.data() + i * pu * qu);
    }

    // Starting degrees of freedom: the request's, or moment estimates from
    // the kurtosis of each component (diag S and the fourth powers of the
    // deviations), as the dense start forms them.
    if (shape.t()) {
        out.nu.assign(gu, 30.0);
        if (shape.nu_option != Nu::moments) {
            for (std::size_t i = 0; i < gu; ++i) out.nu[i] = opt.nu.empty() ? 30.0 : opt.nu[std::min(i, opt.nu.size() - 1)];
        } else if (second.fourth.size() == gu && second.fourth_weight.size() == gu) {
            for (std::size_t i = 0; i < gu; ++i) {
                const double* sv = pooled ? sd.data() : sdiag.data() + i * pu;
                double aa = 0.0;
                for (std::size_t k = 0; k < pu; ++k) aa += sv[k] * sv[k];
                const double b = second.fourth[i] / second.fourth_weight[i];
                double nu = (6.0 * aa - 4.0 * b) / (3.0 * aa - b);
                if (!(std::isfinite(nu) && nu > 0.0)) nu = 30.0;
                out.nu[i] = nu;
            }
        }
    } else {
        out.nu.clear();
    }
    return {};
}

}  // namespace torva::lowrank
