// A fit as passes of statistics. Every EM iteration of the library's
// low-rank path is one pass over the observations: the model a pass reads
// (PassModel, formed once per pass from a Mixture) gives each chunk of
// observations its sufficient statistics (ChunkStatistics: counts, weighted
// sums, the p x q products the factor step needs, t-weight terms and the
// log-likelihood), chunks are merged in chunk order, and the model is updated
// from the merged statistics (update_model: proportions, means, nu, the
// factor-analyser step(s), the floor of D). At large p no p x p matrix is
// formed anywhere; at small p (dense_passes) the passes are the dense
// path's, its E-step and the packed cross-products.
//
// Within a chunk the observations are summed in fixed blocks of 256 in
// order, so a chunk's statistics do not depend on the thread count; chunks
// merged in the same order give the same digits on any number of machines.
// This is the seam for data that live elsewhere (chunks on other machines,
// memory maps): only ChunkStatistics (O(g p q) numbers) cross it.
//
// Both paths implement this idea: the low-rank path as the functions below
// (over src/lowrank/statistics.h and update.h), the dense path internally in
// src/engine/dense_passes.h, whose EM loop (src/engine/em.cpp) is a moments
// pass (the E-step with each block's counts, sum tau, sum tau u and sum
// tau u x), the update of proportions, nu and means, a scatter pass (the
// packed cross-products about the new means, block by block), the update of
// the covariance matrices, the stopping test and the factor step; its blocks
// are the same 256 observations, merged in block order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva {

// The passes are dense when p(p+1)/2 <= 4 p q + 64: the packed p x p
// matrices then cost no more than the low-rank terms, and the passes take
// the dense path's own E-step and factor steps. Otherwise low-rank.
bool dense_passes(int p, int q);

// What a pass reads of the model: for each component W = D^-1 B, the
// Cholesky factor of M = I + B' D^-1 B, gamma = Sigma^-1 B (p x q),
// log|Sigma|, and the mixture's proportions, means and nu; when dense
// (dense_passes(p, q)) also the packed Sigma^-1, with log|Sigma| as the
// dense factor routines form it. Opaque values formed by pass_model; cheap
// to copy (O(g p q), O(g p^2) when dense).
struct PassModel {
    Mixture mixture;
    std::vector<double> w;       // g x p x q, D^-1 B
    std::vector<double> chol_m;  // g x q x q, lower Cholesky factor of M (row-major)
    std::vector<double> gamma;   // g x p x q, Sigma^-1 B = W M^-1
    std::vector<double> logdet;  // g, log|Sigma|
    bool dense = false;
    std::vector<double> inverse;  // dense: g x p(p+1)/2, packed Sigma^-1; else empty
};

// The model of a pass, dense by the rule of dense_passes (path automatic)
// or as `path` asks; throws RequestError naming the field when the mixture
// cannot be evaluated (a specific variance not above 0, M not positive
// definite, a form out of its set).
PassModel pass_model(const Mixture& m, Path path = Path::automatic);

// Sufficient statistics of a chunk of observations under a PassModel. With
// tau the posterior probabilities, u the t-weights (1 for normal
// components) and r = x - mu_i (mu_i the means the pass read):
//   count           observations in the chunk
//   log_likelihood  sum of log f(x_j)
//   tau_sum  g      sum tau_ij
//   weight   g      sum tau_ij u_ij
//   r1       g x p  sum tau u r
//   r2diag   g x p  sum tau u r * r (element by element)
//   r2gamma  g x p x q  sum tau u r (r' gamma_i)    (low-rank passes; else empty)
//   r2packed g x p(p+1)/2  sum tau u r r', packed   (dense passes; else empty)
//   tlog     g      sum tau (log u - u), for the nu equations (t only, else 0)
//   zero_density    observations whose density is 0 under every component
//                   (tau 0 for them: they enter no sum but count)
// Sums over observations in fixed blocks of 256, blocks in order. The
// log-likelihood terms use the engine's constants (those of the dense
// path's E-step, so the two paths' traces agree); score() and a fit's
// reported log-likelihood use double-precision constants.
struct ChunkStatistics {
    int g = 0, p = 0, q = 0;
    std::int64_t count = 0;
    std::int64_t zero_density = 0;
    double log_likelihood = 0.0;
    std::vector<double> tau_sum, weight, r1, r2diag, r2gamma, tlog, r2packed;
};

// The statistics of n observations x (n x p, observation-major, on the
// model's own scale, finite) on up to `threads` threads (0: the engine's
// choice); identical on any thread count. Throws RequestError when a value
// is not finite (naming the row within the chunk and the column).
ChunkStatistics chunk_statistics(const PassModel& model, const double* x, std::int64_t n, int threads = 0);

// into += chunk (a chunk of the same model); an empty `into` (count 0, no
// arrays) takes the chunk's shape. The order of merging is the caller's:
// the same order gives the same digits.
void merge_statistics(ChunkStatistics& into, const ChunkStatistics& chunk);

// The rules of an update.
struct UpdateRules {
    double d_floor_share = kDefaultDFloor;  // floor of D as a share of each variable's variance
    std::vector<double> variances;          // p variances of the data the floors are taken of
    // false: proportions, means and nu only, B and D kept (the last
    // iteration of a fit, whose convergence test came before the factor step).
    bool factor_step = true;
    // Dense passes: factor steps per update (0: 10, the dense in-memory
    // fit's default); the low-rank passes take one.
    int factor_steps = 0;
};

// The model after one iteration: proportions tau_sum / count, means mu + r1 /
// weight, nu from its equations (per the mixture's nu option), then one
// factor-analyser step of B and D from S gamma and diag S about the new
// means, S = (sum tau u (x - mu)(x - mu)') / tau_sum (the t-weighted scatter
// over the plain posterior sum, as the dense M-step has it), floors applied,
// for the mixture's covariance form (unrestricted, common D, equal). Dense
// passes form S whole, S_i = (r2packed_i - weight_i delta delta') / tau_sum_i
// with delta = r1_i / weight_i (under equal matrices sum tau_sum_i S_i /
// count), and take the dense path's factor steps on it (factor_steps of
// them), its floors as the low-rank step's.
// status: 0, or the program's code of what stopped the update (22 a
// component without weight, 5 theta or M not positive definite); message says
// which component.
struct UpdateResult {
    Mixture model;
    int status = 0;
    std::string message;
};
UpdateResult update(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules);

// update(), throwing RequestError with its message when status is not 0.
Mixture update_model(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules);

// ---- a start by passes ----------------------------------------------------
//
// The library's start from a partition (the set-up a fit from a partition
// makes: proportions, means, D = diag S_i at or above its floor, B from the
// top q eigenpairs of D^-1/2 S_i D^-1/2, under equal matrices from the first
// component's S) formed from passes over weighted observations held
// elsewhere: a pass about 0, one about the means, and one per sweep of the
// eigen step. The driver asks for each pass (StartPass), the caller forms
// each chunk's StartSums, merges them in chunk order and hands the total back.

// What a pass asks: sums about `centres` (g x p); with k > 0 the products
// with y = (x - c_i)' U_s (U: (shared ? 1 : g) x p x k); with fourth the
// fourth powers of the deviations (moment estimates of nu).
struct StartPass {
    std::vector<double> centres;
    int k = 0;
    bool shared = false;
    std::vector<double> u;
    bool fourth = false;
};

// A chunk's sums under a StartPass, w the observations' weights (n x g;
// a partition's 0/1 memberships) and r = x - c_i: count, a = sum w (g),
// r1 = sum w r, r2 = sum w r^2 (g x p), ry = sum w r y (g x p x k), and when
// asked fourth = sum w sum_k r^4 and fourth_weight = sum w p (g each).
struct StartSums {
    int g = 0, p = 0, k = 0;
    std::int64_t count = 0;
    std::vector<double> a, r1, r2, ry, fourth, fourth_weight;
};

// The sums of `pass` over n observations x (n x p, on the model's scale)
// with weights w (n x g), on up to `threads` threads (the same digits on
// any); RequestError when a value is not finite.
StartSums start_sums(int g, int p, const StartPass& pass, const double* x, std::int64_t n, const double* w,
                     int threads = 0);

// into += chunk (an empty `into` takes the chunk's shape); merged in the
// same order, the same digits.
void merge_start_sums(StartSums& into, const StartSums& chunk);

// The merged sums of a pass over all the observations.
using StartPassFn = std::function<StartSums(const StartPass&)>;

// What a start needs besides the passes: the form of the mixture (g, p, q,
// covariance, common_d, distribution, nu_option and, unless moments, the
// starting nu per component in `shape`) and the floors of D as the updates
// take them (d_floor_share times each variance).
struct StartRules {
    double d_floor_share = kDefaultDFloor;
    std::vector<double> variances;  // p variances of the data (empty: no floor)
};

// The start from a partition by passes (the fit from a partition's own);
// RequestError naming FitRequest.partition for a component without members
// or a variable without variance and floor.
Mixture start_by_passes(const Mixture& shape, const StartRules& rules, const StartPassFn& pass);

// The same set-up of stored parameters (proportions, means, covariance
// matrices, lower triangles read): its passes are formed from the stored
// moments. Moment-estimated nu starts at 30 (stored moments hold no fourth
// powers). RequestError naming FitRequest.parameters.* for wrong sizes.
Mixture start_from_parameters(const Mixture& shape, const StoredParameters& stored, const StartRules& rules);

}  // namespace torva
