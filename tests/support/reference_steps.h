// The E-step and M-step as their text states them, one observation at a
// time: the reference the tests hold the engine's steps to, bit for bit.
// Sums over the observations are taken in observation order within each
// block of kSumBlock, the block sums added in block order (as the engine
// takes them on any number of threads).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel/block_sums.h"
#include "engine/estep.h"
#include "engine/model_state.h"

namespace torva::testing {

// The sum over observations 0..n-1 of term(j).
template <class Term>
double block_sum(int n, Term term) {
    double total = 0.0;
    for (int b0 = 0; b0 < n; b0 += kSumBlock) {
        double part = 0.0;
        for (int j = b0; j < std::min(n, b0 + kSumBlock); ++j) part += term(j);
        total += part;
    }
    return total;
}

// Posterior probabilities tau (n x g), Mahalanobis distances (t components)
// and the log-likelihood ll of s's model with the given packed inverses.
inline void reference_estep(const State& s, int g, const std::vector<double>& xvinv,
                            const std::vector<double>& xlogdet, std::vector<double>& tau,
                            std::vector<double>& xmahal, double& ll) {
    const double pi = static_cast<double>(3.14159265f);
    const int p = s.natt;
    const std::size_t pp = s.pp();
    ll = 0.0;
    double part = 0.0;
    std::vector<double> w(g), d(p);
    for (int j = 0; j < s.nind; ++j) {
        for (int i = 0; i < g; ++i) {
            const double* S = xvinv.data() + (s.ncov == 1 ? 0 : i * pp);
            for (int k = 0; k < p; ++k) d[k] = s.X(j, k) - s.xmu[i * p + k];
            double delta = 0.0;
            for (int k = 0; k < p; ++k) {
                for (int l = 0; l < k; ++l) delta += S[ic(k, l)] * (2 * d[k]) * d[l];
                delta += S[ic(k, k)] * d[k] * d[k];
            }
            if (s.irobust == 0) {
                w[i] = -0.5 * (delta + xlogdet[i] + p * std::log(2 * pi));
            } else {
                xmahal[j * g + i] = delta;
                const double nu = s.xuu[i];
                w[i] = gammln(nu / 2 + p / 2.0) - xlogdet[i] / 2 - (p / 2.0) * std::log(nu * pi) -
                       gammln(nu / 2) - ((nu + p) / 2) * std::log(delta / nu + 1);
            }
        }
        double m = std::log(s.t[0]) + w[0];
        for (int i = 0; i < g; ++i) m = std::max(m, std::log(s.t[i]) + w[i]);
        double sum = 0.0;
        for (int i = 0; i < g; ++i) sum += std::exp(std::log(s.t[i]) + w[i] - m);
        for (int i = 0; i < g; ++i) tau[j * g + i] = std::exp(std::log(s.t[i]) + w[i] - m) / sum;
        part += std::log(sum) + m;
        if ((j + 1) % kSumBlock == 0 || j + 1 == s.nind) {
            ll += part;
            part = 0.0;
        }
    }
}

// What the M-step makes of posterior probabilities tau and distances xmahal
// (n x g) under s's model (G = s.G component rows): t-weights u (n x G, 1 for
// normal components and rows beyond g), proportions, means and packed
// covariance matrices (rows beyond g zero; pooled under equal matrices).
struct ReferenceMstep {
    std::vector<double> u, t, mu, var;
};

inline ReferenceMstep reference_mstep(const State& s, int g, const std::vector<double>& tau,
                                      const std::vector<double>& xmahal) {
    const int n = s.nind, p = s.natt, G = s.G;
    const std::size_t pp = s.pp();
    ReferenceMstep r;
    r.u.assign(static_cast<std::size_t>(n) * G, 1.0);
    r.t.assign(G, 0.0);
    r.mu.assign(static_cast<std::size_t>(G) * p, 0.0);
    r.var.assign(G * pp, 0.0);
    std::vector<double> ra(g, 0.0), rb(g, 0.0);
    for (int i = 0; i < g; ++i)
        for (int j = 0; j < n; ++j)
            if (s.irobust != 0) r.u[j * G + i] = (s.xuu[i] + p) / (xmahal[j * g + i] + s.xuu[i]);
    for (int i = 0; i < g; ++i) {
        rb[i] = block_sum(n, [&](int j) { return tau[j * g + i] * r.u[j * G + i]; });
        ra[i] = block_sum(n, [&](int j) { return tau[j * g + i]; });
    }
    for (int i = 0; i < g; ++i) {
        r.t[i] = ra[i] / n;
        for (int k = 0; k < p; ++k)
            r.mu[i * p + k] =
                block_sum(n, [&](int j) { return s.X(j, k) * tau[j * g + i] * r.u[j * G + i]; }) / rb[i];
    }
    for (int i = 0; i < g; ++i)
        for (int k = 0; k < p; ++k)
            for (int l = 0; l <= k; ++l)
                r.var[i * pp + ic(l, k)] = block_sum(n, [&](int j) {
                    const double w = tau[j * g + i] * r.u[j * G + i] / ra[i];
                    return w * (s.X(j, l) - r.mu[i * p + l]) * (s.X(j, k) - r.mu[i * p + k]);
                });
    if (s.ncov == 1) {
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (int i = 0; i < g; ++i) sum += r.var[i * pp + e] * ra[i];
            r.var[e] = sum / n;
        }
        for (int i = 1; i < g; ++i) std::copy(r.var.begin(), r.var.begin() + pp, r.var.begin() + i * pp);
    }
    return r;
}

}  // namespace torva::testing
