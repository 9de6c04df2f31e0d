#include "start/random_start.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace torva {

long long subsample_draws(int nind, double psub) {
    // The quotient first, then the product, both in extended precision: the
    // rounding of psub / 100 then vanishes in the product for whole results
    // (70 percent of 90 is 63 draws, where double arithmetic gives 62).
    const long double fraction = static_cast<long double>(psub) / 100.0L;
    const long double draws = static_cast<long double>(nind) * fraction;
    return static_cast<long long>(std::trunc(draws));
}

long long random_start_draws(int nind, double psub) {
    return psub == 100.0 ? nind : 2 * subsample_draws(nind, psub);
}

void provisional_means(const Data& data, std::span<double> c) {
    const int n = data.nind;
    for (int j = 0; j < data.natt; ++j) {
        c[j] = 0.0;
        if (n <= 0) continue;
        double lo = data.X(0, j);
        double hi = lo;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double v = data.X(i, j);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
        }
        const double range = hi - lo;
        if (range == 0.0) {
            c[j] = lo;
        } else if (std::isfinite(range)) {
            int e = 0;
            std::frexp(range, &e);  // range < 2^e
            c[j] = std::ldexp(std::nearbyint(std::ldexp(sum / n, -e)), e);
        }
    }
}

void randstd(const Data& data, int ncov, Rng& rng, int g, const StartArrays& out, double psub) {
    const std::span<double> mu = out.mu, var = out.var, tp = out.tp, tau = out.tau;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t pp = packed_size(data.natt);
    const std::size_t gu = static_cast<std::size_t>(g);

    std::vector<long long> count(gu, 0);
    // The sums are formed about provisional means: sums of raw values and
    // products would lose every digit of data far from 0 (values near 1e12)
    // to cancellation.
    std::vector<double> origin(static_cast<std::size_t>(p), 0.0);
    provisional_means(data, origin);
    std::vector<double> dev(static_cast<std::size_t>(p), 0.0);
    std::fill(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(gu * p), 0.0);
    std::fill(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(gu * pp), 0.0);
    std::fill(tau.begin(), tau.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * gu), 0.0);

    // One drawn pair: observation i given to component k.
    auto take = [&](int i, int k) {
        tau[static_cast<std::size_t>(i) * gu + k] = 1.0;
        const double* xi = data.row(i);
        const double* ck = origin.data();
        ++count[k];
        double* mk = mu.data() + static_cast<std::size_t>(k) * p;
        double* vk = var.data() + static_cast<std::size_t>(k) * pp;
        for (int j = 0; j < p; ++j) dev[j] = xi[j] - ck[j];
        for (int j = 0; j < p; ++j) {
            mk[j] += dev[j];
            for (int l = 0; l <= j; ++l) vk[ic(l, j)] += dev[j] * dev[l];
        }
    };

    long long m = 0;
    if (psub == 100.0) {
        // Full partition: every observation in order to a random component.
        for (int i = 0; i < n; ++i) {
            const double u = randnum(rng);
            take(i, static_cast<int>(g * u));
        }
        m = n;
    } else {
        // Subsample: m draws of an observation (with replacement) and a component.
        m = subsample_draws(n, psub);
        for (long long t = 0; t < m; ++t) {
            const double u1 = randnum(rng);
            const int i = static_cast<int>(n * u1);
            const double u2 = randnum(rng);
            take(i, static_cast<int>(g * u2));
        }
    }

    // Sample proportions, means and divisor-n(k) covariances, from the mean
    // deviations from the provisional mean. An empty component gets 0/0,
    // which is left as it comes.
    const double dm = static_cast<double>(m);
    for (int k = 0; k < g; ++k) {
        const double nk = static_cast<double>(count[k]);
        tp[k] = nk / dm;
        double* mk = mu.data() + static_cast<std::size_t>(k) * p;
        double* vk = var.data() + static_cast<std::size_t>(k) * pp;
        const double* ck = origin.data();
        for (int j = 0; j < p; ++j) {
            dev[j] = mk[j] / nk;
            for (int l = 0; l <= j; ++l) {
                vk[ic(l, j)] = (vk[ic(l, j)] - nk * dev[l] * dev[j]) / nk;
            }
        }
        for (int j = 0; j < p; ++j) mk[j] = ck[j] + dev[j];
    }

    if (ncov == 1) {
        // Pooled within-component covariance of all m draws, into component 0
        // and copied to the others. A component that drew nothing adds
        // nothing: its term n(k) S_k is 0 x (0/0), which would otherwise make
        // the shared matrix of every component not a number.
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (int k = 0; k < g; ++k)
                if (count[k] > 0) sum += static_cast<double>(count[k]) * var[k * pp + e];
            var[e] = sum / dm;
        }
        for (int k = 1; k < g; ++k) {
            std::copy(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(pp),
                      var.begin() + static_cast<std::ptrdiff_t>(k * pp));
        }
    }
}

}  // namespace torva

namespace torva {

int subset_size(int p, int q) { return std::max(p + 1, 2 * q + 2); }

void subset_start(const Data& data, int ncov, Rng& rng, int g, int q, const StartArrays& out) {
    const std::span<double> mu = out.mu, var = out.var, tp = out.tp, tau = out.tau;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t pp = packed_size(data.natt);
    const std::size_t gu = static_cast<std::size_t>(g);
    const int m = subset_size(p, q);
    const bool distinct = n >= 2 * m;

    std::vector<double> origin(static_cast<std::size_t>(p), 0.0);
    provisional_means(data, origin);
    // The variances of the variables (divisor n), about the provisional means.
    std::vector<double> whole(static_cast<std::size_t>(p), 0.0), centre(static_cast<std::size_t>(p), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) centre[j] += data.X(i, j) - origin[j];
    for (int j = 0; j < p; ++j) centre[j] /= n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) {
            const double d = data.X(i, j) - origin[j] - centre[j];
            whole[j] += d * d;
        }
    // A component's share of the spread: the variances over g^(2/p).
    const double shrink = std::pow(static_cast<double>(g), -2.0 / p);
    for (int j = 0; j < p; ++j) whole[j] = whole[j] / n * shrink;

    std::fill(tau.begin(), tau.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * gu), 0.0);
    std::vector<int> members(static_cast<std::size_t>(m));
    std::vector<double> dev(static_cast<std::size_t>(p)), mean(static_cast<std::size_t>(p));
    const double prior = p + 1.0;  // weight of the shared diagonal, in observations
    for (std::size_t k = 0; k < gu; ++k) {
        for (int a = 0; a < m; ++a) {
            int i = 0;
            for (bool again = true; again;) {
                i = std::min(static_cast<int>(n * randnum(rng)), n - 1);
                again = distinct && std::find(members.begin(), members.begin() + a, i) != members.begin() + a;
            }
            members[static_cast<std::size_t>(a)] = i;
            tau[static_cast<std::size_t>(i) * gu + k] = 1.0;
        }
        double* mk = mu.data() + k * p;
        double* vk = var.data() + k * pp;
        std::fill(mean.begin(), mean.end(), 0.0);
        for (int i : members)
            for (int j = 0; j < p; ++j) mean[j] += data.X(i, j) - origin[j];
        for (int j = 0; j < p; ++j) mean[j] /= m;
        std::fill(vk, vk + pp, 0.0);
        for (int i : members) {
            for (int j = 0; j < p; ++j) dev[j] = data.X(i, j) - origin[j] - mean[j];
            for (int j = 0; j < p; ++j)
                for (int l = 0; l <= j; ++l) vk[ic(l, j)] += dev[j] * dev[l];
        }
        // The subset's cross-products pooled with the shared diagonal, so
        // that the matrix is positive definite however few the members.
        for (int j = 0; j < p; ++j)
            for (int l = 0; l <= j; ++l)
                vk[ic(l, j)] = (vk[ic(l, j)] + (l == j ? prior * whole[j] : 0.0)) / (m + prior);
        for (int j = 0; j < p; ++j) mk[j] = origin[j] + mean[j];
        tp[k] = 1.0 / g;
    }
    if (ncov == 1) {
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (std::size_t k = 0; k < gu; ++k) sum += var[k * pp + e];
            var[e] = sum / g;
        }
        for (std::size_t k = 1; k < gu; ++k)
            std::copy(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(pp),
                      var.begin() + static_cast<std::ptrdiff_t>(k * pp));
    }
}

}  // namespace torva
