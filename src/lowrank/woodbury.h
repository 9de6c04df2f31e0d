// Distances and log-densities of observations under factor-analyzer
// components without Sigma^-1: with W = D^-1 B and M = I + B' W = L L',
//   (x - mu)' Sigma^-1 (x - mu) = ||D^-1/2 (x - mu)||^2 - ||L^-1 W' (x - mu)||^2,
//   log|Sigma| = sum log D + 2 sum log L_ll,
//   Sigma^-1 B = W M^-1, so (x - mu)' Sigma^-1 B = L^-T L^-1 W' (x - mu).
// Every log-density of the program's library and low-rank path (score, the
// reported log-likelihood, the E-step of the low-rank fit) is formed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lowrank/lowrank_model.h"

namespace torva::lowrank {

// One component's terms: 1/D (p), W = D^-1 B (p x q), the lower Cholesky
// factor L of M (q x q, row-major), gamma = W M^-1 (p x q) and log|Sigma|.
struct Terms {
    std::vector<double> dinv, w, l, gamma;
    double logdet = 0.0;
};

// The terms of component i of m; status 5 when a specific variance is not
// above 0 (or not a number) or M is not positive definite.
Outcome component_terms(const Model& m, int i, Terms& out);

// Which constants a log-density takes: the engine's (single-precision pi
// and the gamma-function series of the dense E-step, so that the two
// paths' traces agree digit for digit in what they share) or exact ones
// (double-precision pi, std::lgamma) for what is reported.
enum class Constants { engine, exact };

// The terms of every component of m with each component's constant of its
// log-density (log proportion excluded): normal -(p log 2pi + log|Sigma|)/2,
// t lgamma((nu+p)/2) - lgamma(nu/2) - p/2 log(nu pi) - log|Sigma|/2.
struct MixtureTerms {
    std::vector<Terms> comp;      // g (one under equal matrices, shared)
    std::vector<double> constant; // g
    std::vector<double> log_weight;  // g
    Constants constants = Constants::exact;
    const Terms& of(int i) const { return comp.size() == 1 ? comp[0] : comp[static_cast<std::size_t>(i)]; }
};
Outcome mixture_terms(const Model& m, Constants c, MixtureTerms& out);

// For one observation x (p values) and component i: the squared distance
// delta, and, when rg is given, (x - mu_i)' gamma_i into rg (q values).
// scratch holds 2q doubles. The plain loops; a pass takes block_products.
double distance(const Model& m, const MixtureTerms& t, int i, const double* x, double* rg, double* scratch);

// The distance of component i from its two sums over the variables, dd =
// sum r_k^2 / D_k and v = W' r (q values, overwritten), r = x - mu_i; rg as
// for distance. The same number as distance gives.
double finish_distance(const MixtureTerms& t, int i, int q, double dd, double* v, double* rg);


// What a block's products take: g matrices V_i (p x k each) and the means
// mu (g x p) the rows are centred on, and the 1/D of the distances.
struct BlockProducts {
    int g = 0, p = 0, k = 0;
    const double* mu = nullptr;       // g x p
    std::vector<const double*> v;     // g matrices p x k (may repeat)
    std::vector<const double*> dinv;  // g vectors of p, or empty: no dd
};

// One thread's room for block_products: the transposed panel and the sums
// (and for block_distances' distances, when a caller keeps them here).
struct ProductScratch {
    std::vector<double> panel, prod, dd, delta;
};

// The products of a block of up to kSumBlock observations x (nb rows of p):
//   s.prod[(i k + l) kSumBlock + j] = sum_k r_jk V_i(k, l),
//   s.dd[i kSumBlock + j] = sum_k r_jk^2 dinv_i(k)   (when dinv is given),
// r = x_j - mu_i, each sum over the variables in order, as the plain loops
// form it (the rows side by side in vectors, no reassociation).
void block_products(const BlockProducts& a, const double* x, int nb, ProductScratch& s);

// The distances of a block's nb observations to each of the g components
// of t, from its products (block_products of distance_products): delta[i
// kSumBlock + j] and, when rg is given, observation j's r' gamma_i at
// rg + (j g + i) q. The numbers finish_distance gives, formed eight
// observations side by side.
void block_distances(const MixtureTerms& t, int g, int q, const ProductScratch& s, int nb, double* rg,
                     std::vector<double>& delta);

// The products of the distances of every component of m (terms t): V_i =
// W_i and dinv_i = 1/D_i.
BlockProducts distance_products(const Model& m, const MixtureTerms& t);

// The log-density of component i at squared distance delta (with its log
// proportion), as the terms' constants have it.
double log_density(const Model& m, const MixtureTerms& t, int i, double delta);

// Posterior probabilities tau (g) of an observation from its g log-densities
// lf (each with its log proportion), as the dense E-step forms them:
// components whose proportion does not exceed 5e-41 (single precision) take
// no part. Returns false, tau all 0, when the density is 0 under every
// component; else sets ll to log f(x).
bool posteriors(const Model& m, const double* lf, double* tau, double& ll);

// The mixture's log-density of each of n observations (n x p) and, when
// wanted, their posteriors (n x g), with exact constants; on up to `threads`
// threads (results identical on any count). Status as mixture_terms.
struct Density {
    std::vector<double> log_density;  // n
    std::vector<double> posteriors;   // n x g, when asked
    double log_likelihood = 0.0;      // sum of log_density in observation order
};
Outcome mixture_density(const Model& m, const double* x, std::int64_t n, bool with_posteriors, int threads,
                        Density& out);

}  // namespace torva::lowrank
