/*
 * Guards that run before a call's real work: each one returns silently when the request is sound
 * and throws otherwise, RequestError by way of refuse() for bad arguments and StorageError for
 * memory. They share no state, so they can be called in any order. The last function checks
 * nothing: it rewrites loadings with more columns than rows as a square triangular factor, leaving
 * the covariance they give unchanged up to rounding.
 */
#include "library/validate.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>

#include "input/memory_limit.h"

namespace torva {
namespace {

[[noreturn]] void refuse(const char* field, std::string message) {
    throw RequestError(RuleBreak{field, std::move(message)});
}

std::string text(long long v) { return std::to_string(v); }

}  // namespace

void check_call_storage(const char* call, long double bytes) {
    const long double most = static_cast<long double>(std::numeric_limits<std::ptrdiff_t>::max());
    const unsigned long long room = bytes > most ? 0 : obtainable_bytes();
    // A room of 0 from obtainable_bytes() sets no limit, so the call passes. Beyond the pointer
    // range, room is 0 without asking, and the message reports 0 GB.
    if (bytes > most || (room != 0 && bytes > static_cast<long double>(room))) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: not enough memory: the call needs %.3g GB, and %.3g GB can be had", call,
                      static_cast<double>(bytes / 1e9), static_cast<double>(room) / 1e9);
        throw StorageError(buf);
    }
}

void check_parameter_count(const Mixture& m) {
    if (m.g < 1 || m.p < 1 || m.q < 1)
        refuse("Mixture", "free parameters need g, p and q of at least 1, got g = " + text(m.g) + ", p = " +
                              text(m.p) + ", q = " + text(m.q));
    // Every term of the count (loadings p q - q (q - 1) / 2 per set, a full
    // covariance matrix p (p + 1) / 2 per set, means, specific variances,
    // proportions, degrees of freedom) stays below g p (max(p, q) + 3) + g.
    const __int128 bound =
        static_cast<__int128>(m.g) * m.p * (static_cast<__int128>(std::max(m.p, m.q)) + 3) + m.g;
    // The test is on the upper bound, formed in 128 bits so that it can't wrap itself. With g =
    // 1000 and p = q = 100000000 it is about 1e19, above the limit of about 9.22e18, and is
    // refused.
    if (bound > static_cast<__int128>(std::numeric_limits<long long>::max()))
        refuse("Mixture", "the free parameters of g = " + text(m.g) + ", p = " + text(m.p) + ", q = " + text(m.q) +
                              " are beyond the range of a 64-bit count");
}

void check_criteria_request(const FitOutcome& fit, int n) {
    if (n < 1) refuse("criteria.n", "expected at least 1 observation, got " + text(n));
    // Without posteriors there is nothing to hold n against; otherwise n = 150 with g = 3 needs
    // 450 values.
    if (fit.skipped || fit.posteriors.empty()) return;
    const __int128 want = static_cast<__int128>(n) * fit.g;
    if (fit.g < 1 || static_cast<__int128>(fit.posteriors.size()) != want)
        refuse("criteria.n", "n = " + text(n) + " does not match the fit's posteriors (" +
                                 text(static_cast<long long>(fit.posteriors.size())) + " values for g = " + text(fit.g) +
                                 ")");
}

void check_labels(const std::vector<int>& labels, int n, int g) {
    // A negative n converts to a huge size and so fails here too.
    if (labels.size() != static_cast<std::size_t>(n))
        refuse("labels", "expected n = " + text(n) + " values, got " + text(static_cast<long long>(labels.size())));
    for (std::size_t j = 0; j < labels.size(); ++j)
        if (labels[j] < 0 || labels[j] >= g)
            refuse("labels", "observation " + text(static_cast<long long>(j) + 1) + " has component " +
                                 text(labels[j]) + "; components must lie in 0 to " + text(g - 1));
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
            // Dividing by the largest entry keeps the squares from overflowing or underflowing:
            // for (3, 4), 4 * sqrt(0.5625 + 1) = 5.
            for (std::size_t l = k; l < q; ++l) scale = std::max(scale, std::fabs(col[l]));
            double norm = 0.0;
            if (scale > 0.0) {
                for (std::size_t l = k; l < q; ++l) norm += (col[l] / scale) * (col[l] / scale);
                norm = scale * std::sqrt(norm);
            }
            // A column that is zero from row k down needs no reflection, and skipping it avoids
            // dividing by vv = 0.
            if (norm > 0.0) {
                // alpha takes the sign opposite to col[k], so that v[k] grows instead of
                // cancelling. For (3, 4), alpha = -5, v = (8, 4), vv = 80, dot = 40 and f = 1,
                // which turns the column into (-5, 0).
                const double alpha = col[k] > 0.0 ? -norm : norm;
                // v must be a copy, since the update below starts at c = k and overwrites col.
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
