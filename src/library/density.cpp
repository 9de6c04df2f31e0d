#include "library/density.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "library/validate.h"

namespace torva {
namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;

// log Gamma(a + h) - log Gamma(a) for a > 0, h >= 0, without the
// cancellation of two large values: Stirling's series for large a.
double lgamma_difference(double a, double h) {
    if (a < 1e6) return std::lgamma(a + h) - std::lgamma(a);
    return (a - 0.5) * std::log1p(h / a) + h * std::log(a + h) - h + 1.0 / (12.0 * (a + h)) - 1.0 / (12.0 * a);
}

// One component's terms: W = D^-1 B (p x q), the Cholesky factor L of
// M = I + B' W (lower, q x q, row-major) and log|Sigma|.
struct ComponentTerms {
    std::vector<double> w, l;
    double logdet = 0.0;
};

bool component_terms(const Mixture& m, std::size_t i, ComponentTerms& c) {
    const std::size_t p = static_cast<std::size_t>(m.p), q = static_cast<std::size_t>(m.q);
    const double* b = m.loadings.data() + i * p * q;
    const double* d = m.specific_variances.data() + i * p;
    c.w.assign(p * q, 0.0);
    c.l.assign(q * q, 0.0);
    c.logdet = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        if (!(d[k] > 0.0)) return false;
        c.logdet += std::log(d[k]);
        for (std::size_t f = 0; f < q; ++f) c.w[k * q + f] = b[k * q + f] / d[k];
    }
    // M = I + B' W, then its Cholesky factor in place.
    for (std::size_t r = 0; r < q; ++r)
        for (std::size_t s = 0; s <= r; ++s) {
            double sum = r == s ? 1.0 : 0.0;
            for (std::size_t k = 0; k < p; ++k) sum += b[k * q + r] * c.w[k * q + s];
            c.l[r * q + s] = sum;
        }
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t s = 0; s <= r; ++s) {
            double sum = c.l[r * q + s];
            for (std::size_t t = 0; t < s; ++t) sum -= c.l[r * q + t] * c.l[s * q + t];
            if (r == s) {
                if (!(sum > 0.0)) return false;
                c.l[r * q + r] = std::sqrt(sum);
            } else {
                c.l[r * q + s] = sum / c.l[s * q + s];
            }
        }
        c.logdet += 2.0 * std::log(c.l[r * q + r]);
    }
    return true;
}

// log (x - mu)' Sigma^-1 (x - mu) of an observation whose distance overflows
// the doubles: x and mu scaled by their largest magnitude s, the distance
// s^2 times theirs. Infinity when x holds an infinity (a standardised value
// that overflowed).
double far_log_distance(const double* xj, const double* mu, const double* d, const ComponentTerms& c, std::size_t p,
                        std::size_t q, std::vector<double>& r, std::vector<double>& y) {
    double s = 0.0;
    for (std::size_t k = 0; k < p; ++k) s = std::max({s, std::fabs(xj[k]), std::fabs(mu[k])});
    if (!std::isfinite(s) || !(s > 0.0)) return std::numeric_limits<double>::infinity();
    double dd = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        r[k] = xj[k] / s - mu[k] / s;
        dd += r[k] * r[k] / d[k];
    }
    double yy = 0.0;
    for (std::size_t f = 0; f < q; ++f) {
        double sum = 0.0;
        for (std::size_t k = 0; k < p; ++k) sum += c.w[k * q + f] * r[k];
        for (std::size_t t = 0; t < f; ++t) sum -= c.l[f * q + t] * y[t];
        y[f] = sum / c.l[f * q + f];
        yy += y[f] * y[f];
    }
    const double delta = dd - yy > 0.0 ? dd - yy : dd;
    return std::log(delta) + 2.0 * std::log(s);
}

}  // namespace

bool mixture_density(const Mixture& m, std::span<const double> x, int n, bool with_posteriors,
                     MixtureDensity& out) {
    // B B' has rank p at most: with more factors than variables, the same
    // density from the p x p factor of B B' (no q x q matrix, O(q^3)).
    if (m.q > m.p) {
        Mixture reduced = m;
        reduced.loadings = loadings_for_sigma(m, reduced.q);
        return mixture_density(reduced, x, n, with_posteriors, out);
    }
    const std::size_t g = static_cast<std::size_t>(m.g), p = static_cast<std::size_t>(m.p),
                      q = static_cast<std::size_t>(m.q);
    std::vector<ComponentTerms> terms(g);
    std::vector<double> constant(g);
    const bool t = m.distribution == Distribution::t;
    for (std::size_t i = 0; i < g; ++i) {
        if (!component_terms(m, i, terms[i])) return false;
        const double logw = std::log(m.weights[i]);
        if (t) {
            const double nu = m.nu[i];
            constant[i] = logw + lgamma_difference(nu / 2.0, static_cast<double>(p) / 2.0) -
                          0.5 * static_cast<double>(p) * (std::log(nu) + std::log(kPi)) - 0.5 * terms[i].logdet;
        } else {
            constant[i] = logw - 0.5 * (static_cast<double>(p) * std::log(2.0 * kPi) + terms[i].logdet);
        }
    }
    const std::size_t nn = static_cast<std::size_t>(n);
    out.log_density.assign(nn, 0.0);
    out.posteriors.assign(with_posteriors ? nn * g : 0, 0.0);
    out.log_likelihood = 0.0;
    std::vector<double> r(p), y(q), lf(g);
    for (std::size_t j = 0; j < nn; ++j) {
        const double* xj = x.data() + j * p;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < g; ++i) {
            const double* mu = m.means.data() + i * p;
            const double* d = m.specific_variances.data() + i * p;
            const ComponentTerms& c = terms[i];
            double dd = 0.0;
            for (std::size_t k = 0; k < p; ++k) {
                r[k] = xj[k] - mu[k];
                dd += r[k] * r[k] / d[k];
            }
            // y = L^-1 W' r, by forward substitution.
            double yy = 0.0;
            for (std::size_t f = 0; f < q; ++f) {
                double sum = 0.0;
                for (std::size_t k = 0; k < p; ++k) sum += c.w[k * q + f] * r[k];
                for (std::size_t s = 0; s < f; ++s) sum -= c.l[f * q + s] * y[s];
                y[f] = sum / c.l[f * q + f];
                yy += y[f] * y[f];
            }
            // A distance beyond the doubles is a density of 0 for a normal
            // component, not inf - inf; a t component's density falls only
            // as a power of it, and stays above 0.
            if (!std::isfinite(dd) || !std::isfinite(yy)) {
                const double log_delta = far_log_distance(xj, mu, d, c, p, q, r, y);
                if (t && std::isfinite(log_delta)) {
                    const double ratio = log_delta - std::log(m.nu[i]);  // log(delta / nu)
                    const double log_term = ratio > 40.0 ? ratio : std::log1p(std::exp(ratio));
                    lf[i] = constant[i] - 0.5 * (m.nu[i] + static_cast<double>(p)) * log_term;
                } else {
                    lf[i] = -std::numeric_limits<double>::infinity();
                }
                top = std::max(top, lf[i]);
                continue;
            }
            const double delta = std::max(dd - yy, 0.0);
            lf[i] = t ? constant[i] - 0.5 * (m.nu[i] + static_cast<double>(p)) * std::log1p(delta / m.nu[i])
                      : constant[i] - 0.5 * delta;
            top = std::max(top, lf[i]);
        }
        double sum = 0.0;
        if (std::isfinite(top))
            for (std::size_t i = 0; i < g; ++i) sum += std::exp(lf[i] - top);
        const double ld = std::isfinite(top) ? top + std::log(sum) : top;
        out.log_density[j] = ld;
        out.log_likelihood += ld;
        if (with_posteriors)
            for (std::size_t i = 0; i < g; ++i)
                out.posteriors[j * g + i] = std::isfinite(ld) ? std::exp(lf[i] - ld) : 0.0;
    }
    return true;
}

}  // namespace torva
