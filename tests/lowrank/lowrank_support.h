// Small simulated data sets for the low-rank path's tests: g groups of
// factor-analyzer data (normal, or t with nu degrees of freedom) from known
// means, loadings and specific variances, with their labels.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "torva/torva.h"

namespace torva::test {

// A model form a table of cases runs: its name, distribution, nu option,
// covariance form, common D and number of factors.
struct FormCase {
    const char* name;
    Distribution distribution;
    NuOption nu;
    Covariance covariance;
    bool common_d;
    int q;
};

struct Simulated {
    Dataset data;
    std::vector<int> labels;  // 1-based
};

// n observations in g equal groups; group i's mean is `separation` along
// variable i (mod p) and -separation/2 along the next; loadings N(0, 1/2),
// specific variances 0.5 + 0.5 u; t groups scale each observation by
// sqrt(nu / chi2_nu) when nu > 0. everywhere: instead, every variable of
// group i's mean is separation times a random sign (groups apart in all
// variables, as in expression data with many variables).
inline Simulated simulate(int n, int p, int q, int g, double separation, double nu, unsigned seed,
                          bool everywhere = false) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::chi_squared_distribution<double> chi(nu > 0.0 ? nu : 1.0);
    const std::size_t P = static_cast<std::size_t>(p), Q = static_cast<std::size_t>(q);
    std::vector<double> mu(static_cast<std::size_t>(g) * P, 0.0), b(static_cast<std::size_t>(g) * P * Q),
        d(static_cast<std::size_t>(g) * P);
    for (int i = 0; i < g; ++i) {
        if (everywhere) {
            for (std::size_t k = 0; k < P; ++k)
                mu[static_cast<std::size_t>(i) * P + k] = unif(gen) < 0.5 ? separation : -separation;
        } else {
            mu[static_cast<std::size_t>(i) * P + static_cast<std::size_t>(i % p)] += separation;
            mu[static_cast<std::size_t>(i) * P + static_cast<std::size_t>((i + 1) % p)] -= separation / 2.0;
        }
        for (std::size_t e = 0; e < P * Q; ++e) b[static_cast<std::size_t>(i) * P * Q + e] = z(gen) * std::sqrt(0.5);
        for (std::size_t k = 0; k < P; ++k) d[static_cast<std::size_t>(i) * P + k] = 0.5 + 0.5 * unif(gen);
    }
    Simulated s;
    s.data.n = n;
    s.data.p = p;
    s.data.x.assign(static_cast<std::size_t>(n) * P, 0.0);
    s.labels.assign(static_cast<std::size_t>(n), 1);
    std::vector<double> f(Q);
    for (int j = 0; j < n; ++j) {
        const int i = j % g;
        s.labels[static_cast<std::size_t>(j)] = i + 1;
        for (std::size_t l = 0; l < Q; ++l) f[l] = z(gen);
        const double scale = nu > 0.0 ? std::sqrt(nu / chi(gen)) : 1.0;
        for (std::size_t k = 0; k < P; ++k) {
            double v = std::sqrt(d[static_cast<std::size_t>(i) * P + k]) * z(gen);
            for (std::size_t l = 0; l < Q; ++l) v += b[(static_cast<std::size_t>(i) * P + k) * Q + l] * f[l];
            s.data.x[static_cast<std::size_t>(j) * P + k] = mu[static_cast<std::size_t>(i) * P + k] + scale * v;
        }
    }
    return s;
}

}  // namespace torva::test
