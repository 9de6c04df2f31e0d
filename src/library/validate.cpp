#include "library/validate.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>

#include "input/memory_limit.h"

namespace torva {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw RequestError(message); }

std::string text(long long v) { return std::to_string(v); }

// The shortest text that reads back as v.
std::string number(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The count of values a field must hold, refused when it is beyond any vector.
void check_count(const char* field, std::size_t got, __int128 want, const char* what) {
    if (want > static_cast<__int128>(std::numeric_limits<std::ptrdiff_t>::max()) ||
        static_cast<__int128>(got) != want) {
        const std::string wanted = want > static_cast<__int128>(std::numeric_limits<long long>::max())
                                       ? std::string("more than can be held")
                                       : text(static_cast<long long>(want));
        refuse(std::string(field) + ": expected " + what + " = " + wanted + " values, got " +
               text(static_cast<long long>(got)));
    }
}

void check_finite(const char* field, const std::vector<double>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i]))
            refuse(std::string(field) + ": value " + text(static_cast<long long>(i) + 1) + " is not a finite number");
}

void check_positive(const char* field, const std::vector<double>& v, const char* what) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!(v[i] > 0.0))
            refuse(std::string(field) + ": value " + text(static_cast<long long>(i) + 1) + " is " + number(v[i]) +
                   "; " + what + " must be above 0");
}

}  // namespace

void check_model(const Mixture& m) {
    if (m.g < 1) refuse("Mixture.g: expected at least 1 component, got " + text(m.g));
    if (m.p < 1) refuse("Mixture.p: expected at least 1 variable, got " + text(m.p));
    if (m.q < 1) refuse("Mixture.q: expected at least 1 factor, got " + text(m.q));
    if (m.covariance != Covariance::equal && m.covariance != Covariance::unrestricted)
        refuse("Mixture.covariance: expected equal or unrestricted, got the value " +
               text(static_cast<int>(m.covariance)));
    if (m.distribution != Distribution::normal && m.distribution != Distribution::t)
        refuse("Mixture.distribution: expected normal or t, got the value " + text(static_cast<int>(m.distribution)));
    const __int128 g = m.g, p = m.p, q = m.q;
    check_count("Mixture.weights", m.weights.size(), g, "g");
    check_count("Mixture.means", m.means.size(), g * p, "g * p");
    check_count("Mixture.loadings", m.loadings.size(), g * p * q, "g * p * q");
    check_count("Mixture.specific_variances", m.specific_variances.size(), g * p, "g * p");
    check_finite("Mixture.weights", m.weights);
    check_finite("Mixture.means", m.means);
    check_finite("Mixture.loadings", m.loadings);
    check_finite("Mixture.specific_variances", m.specific_variances);
    // Proportions: none negative, summing to 1 (a sum of 2 would shift the
    // log-likelihood by n log 2, and a draw would follow the ratios).
    double sum = 0.0;
    for (std::size_t i = 0; i < m.weights.size(); ++i) {
        if (m.weights[i] < 0.0)
            refuse("Mixture.weights: value " + text(static_cast<long long>(i) + 1) + " is " + number(m.weights[i]) +
                   "; a proportion must not be negative");
        sum += m.weights[i];
    }
    if (!(std::fabs(sum - 1.0) <= 1e-6))
        refuse("Mixture.weights: the proportions sum to " + number(sum) + "; they must sum to 1 (within 1e-6)");
    check_positive("Mixture.specific_variances", m.specific_variances, "a specific variance");
    if (m.distribution == Distribution::t) {
        const int o = static_cast<int>(m.nu_option);
        if (o < 1 || o > 4)
            refuse("Mixture.nu_option: expected fixed, per_component, common or moments, got the value " + text(o));
        check_count("Mixture.nu", m.nu.size(), g, "g");
        check_finite("Mixture.nu", m.nu);
        check_positive("Mixture.nu", m.nu, "degrees of freedom");
    }
    if (!m.centre.empty() || !m.scale.empty()) {
        check_count("Mixture.centre", m.centre.size(), p, "p");
        check_count("Mixture.scale", m.scale.size(), p, "p");
        check_finite("Mixture.centre", m.centre);
        check_finite("Mixture.scale", m.scale);
        check_positive("Mixture.scale", m.scale, "a scale");
    }
}

void check_call_storage(const char* call, long double bytes) {
    const long double most = static_cast<long double>(std::numeric_limits<std::ptrdiff_t>::max());
    const unsigned long long room = bytes > most ? 0 : obtainable_bytes();
    if (bytes > most || (room != 0 && bytes > static_cast<long double>(room))) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: not enough memory: the call needs %.3g GB, and %.3g GB can be had", call,
                      static_cast<double>(bytes / 1e9), static_cast<double>(room) / 1e9);
        throw StorageError(buf);
    }
}

void check_parameter_count(const Mixture& m) {
    if (m.g < 1 || m.p < 1 || m.q < 1)
        refuse("Mixture: free parameters need g, p and q of at least 1, got g = " + text(m.g) + ", p = " + text(m.p) +
               ", q = " + text(m.q));
    // Every term of the count (loadings p q - q (q - 1) / 2 per set, a full
    // covariance matrix p (p + 1) / 2 per set, means, specific variances,
    // proportions, degrees of freedom) stays below g p (max(p, q) + 3) + g.
    const __int128 bound =
        static_cast<__int128>(m.g) * m.p * (static_cast<__int128>(std::max(m.p, m.q)) + 3) + m.g;
    if (bound > static_cast<__int128>(std::numeric_limits<long long>::max()))
        refuse("Mixture: the free parameters of g = " + text(m.g) + ", p = " + text(m.p) + ", q = " + text(m.q) +
               " are beyond the range of a 64-bit count");
}

void check_start_counts(const SearchOptions& o) {
    const long long total = static_cast<long long>(o.random_starts) + o.kmeans_starts;
    if (total > std::numeric_limits<int>::max())
        refuse("SearchOptions.random_starts: " + text(o.random_starts) + " random and " + text(o.kmeans_starts) +
               " k-means starts are " + text(total) + " in all; at most " + text(std::numeric_limits<int>::max()) +
               " can be counted");
}

void check_criteria_request(const FitOutcome& fit, int n) {
    if (n < 1) refuse("criteria: n must be at least 1 observation, got " + text(n));
    if (fit.skipped || fit.posteriors.empty()) return;
    const __int128 want = static_cast<__int128>(n) * fit.g;
    if (fit.g < 1 || static_cast<__int128>(fit.posteriors.size()) != want)
        refuse("criteria: n = " + text(n) + " does not match the fit's posteriors (" +
               text(static_cast<long long>(fit.posteriors.size())) + " values for g = " + text(fit.g) + ")");
}

void check_labels(const std::vector<int>& labels, int n, int g) {
    if (labels.size() != static_cast<std::size_t>(n))
        refuse("labels: expected n = " + text(n) + " values, got " + text(static_cast<long long>(labels.size())));
    for (std::size_t j = 0; j < labels.size(); ++j)
        if (labels[j] < 0 || labels[j] >= g)
            refuse("labels: observation " + text(static_cast<long long>(j) + 1) + " has component " + text(labels[j]) +
                   "; components must lie in 0 to " + text(g - 1));
}

std::vector<double> loadings_for_sigma(const Mixture& m, int& q_used) {
    q_used = m.q;
    if (m.q <= m.p) return m.loadings;
    const std::size_t g = static_cast<std::size_t>(m.g), p = static_cast<std::size_t>(m.p),
                      q = static_cast<std::size_t>(m.q);
    q_used = m.p;
    std::vector<double> out(g * p * p, 0.0);
    std::vector<double> a(q * p), v(q);
    for (std::size_t i = 0; i < g; ++i) {
        // A = B_i' (q x p, column c holding row c of B_i), reduced by
        // Householder reflections to R (p x p upper): B B' = A' A = R' R.
        for (std::size_t c = 0; c < p; ++c)
            for (std::size_t l = 0; l < q; ++l) a[c * q + l] = m.loadings[(i * p + c) * q + l];
        for (std::size_t k = 0; k < p; ++k) {
            double* col = a.data() + k * q;
            double scale = 0.0;
            for (std::size_t l = k; l < q; ++l) scale = std::max(scale, std::fabs(col[l]));
            double norm = 0.0;
            if (scale > 0.0) {
                for (std::size_t l = k; l < q; ++l) norm += (col[l] / scale) * (col[l] / scale);
                norm = scale * std::sqrt(norm);
            }
            if (norm > 0.0) {
                const double alpha = col[k] > 0.0 ? -norm : norm;
                for (std::size_t l = k; l < q; ++l) v[l] = col[l];
                v[k] -= alpha;
                double vv = 0.0;
                for (std::size_t l = k; l < q; ++l) vv += v[l] * v[l];
                for (std::size_t c = k; c < p; ++c) {
                    double* x = a.data() + c * q;
                    double dot = 0.0;
                    for (std::size_t l = k; l < q; ++l) dot += v[l] * x[l];
                    const double f = 2.0 * dot / vv;
                    for (std::size_t l = k; l < q; ++l) x[l] -= f * v[l];
                }
            }
        }
        // L = R': row r of L holds column r of R above the diagonal.
        for (std::size_t r = 0; r < p; ++r)
            for (std::size_t c = 0; c <= r; ++c) out[(i * p + r) * p + c] = a[r * q + c];
    }
    return out;
}

}  // namespace torva
