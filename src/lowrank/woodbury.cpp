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
    run_team(nthreads, [&](int) {
        std::vector<double> lf(g), tau(g), scratch(2 * static_cast<std::size_t>(m.q) + 2);
        for (;;) {
            const int b = next.fetch_add(1);
            if (b >= nblocks) break;
            const std::size_t j0 = static_cast<std::size_t>(b) * kSumBlock;
            const std::size_t j1 = std::min(nn, j0 + kSumBlock);
            for (std::size_t j = j0; j < j1; ++j) {
                const double* xj = x + j * p;
                for (std::size_t i = 0; i < g; ++i) {
                    const double delta = distance(m, terms, static_cast<int>(i), xj, nullptr, scratch.data());
                    lf[i] = log_density(m, terms, static_cast<int>(i), delta);
                }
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

}  // namespace torva::lowrank
