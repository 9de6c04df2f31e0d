// The passes at small p (dense_passes): a fit run by passes over chunks,
// merged in chunk order, against the in-memory dense fit from the same
// stored partition (the same log-likelihood at every iteration to 1e-10
// relative, the same iterations), the chunk statistics against sums
// observation by observation and on any thread count, and the rule's
// choice of the low-rank passes at large p.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lowrank/lowrank_support.h"
#include "torva/passes.h"
#include "torva/torva.h"

namespace torva {
namespace {

using Case = test::FormCase;

const Case kCases[] = {
    {"normal_unrestricted_q2", Distribution::normal, NuOption::fixed, Covariance::unrestricted, false, 2},
    {"normal_common_d_q1", Distribution::normal, NuOption::fixed, Covariance::unrestricted, true, 1},
    {"normal_equal_q2", Distribution::normal, NuOption::fixed, Covariance::equal, false, 2},
    {"t_per_component_q2", Distribution::t, NuOption::per_component, Covariance::unrestricted, false, 2},
    {"t_common_equal_q1", Distribution::t, NuOption::common, Covariance::equal, false, 1},
    {"t_fixed_common_d_q2", Distribution::t, NuOption::fixed, Covariance::unrestricted, true, 2},
};

// Chunks of the n observations: [starts[c], starts[c + 1]).
const std::vector<int> kChunks = {0, 300, 301, 777, 1200};

// The population variances of the columns (the floors' base, as the fits take it).
std::vector<double> variances_of(const Dataset& d) {
    std::vector<double> mean(d.p, 0.0), var(d.p, 0.0);
    for (int j = 0; j < d.n; ++j)
        for (int k = 0; k < d.p; ++k) mean[k] += d.x[j * d.p + k];
    for (int k = 0; k < d.p; ++k) mean[k] /= d.n;
    for (int j = 0; j < d.n; ++j)
        for (int k = 0; k < d.p; ++k) var[k] += (d.x[j * d.p + k] - mean[k]) * (d.x[j * d.p + k] - mean[k]);
    for (int k = 0; k < d.p; ++k) var[k] /= d.n;
    return var;
}

// The statistics of the whole data set under pm, chunk by chunk in order.
ChunkStatistics statistics_by_chunks(const PassModel& pm, const Dataset& d, int threads) {
    ChunkStatistics total;
    for (std::size_t c = 0; c + 1 < kChunks.size(); ++c)
        merge_statistics(total, chunk_statistics(pm, d.x.data() + static_cast<std::size_t>(kChunks[c]) * d.p,
                                                 kChunks[c + 1] - kChunks[c], threads));
    return total;
}

class DensePasses : public ::testing::TestWithParam<Case> {};

TEST_P(DensePasses, AFitByPassesHasTheInMemoryDenseFitsTrace) {
    const Case& c = GetParam();
    const int p = 6, g = 3;
    const bool t = c.distribution == Distribution::t;
    const test::Simulated sim = test::simulate(kChunks.back(), p, 2, g, 3.0, t ? 6.0 : 0.0, 17);
    ASSERT_TRUE(dense_passes(p, c.q));
    FitRequest r;
    r.g_min = r.g_max = g;
    r.q = c.q;
    r.distribution = c.distribution;
    r.nu_option = c.nu;
    r.nu = {8.0};
    r.covariance = c.covariance;
    r.common_d = c.common_d;
    r.start = StartKind::partition;
    r.partition = sim.labels;
    r.tol = 1e-9;
    r.max_iter = 120;
    r.path = Path::dense;
    r.acceleration = Acceleration::none;  // the passes iterate plainly
    const RunResult dense = fit(sim.data, r);
    ASSERT_EQ(dense.fits.size(), 1u);
    const FitOutcome& a = dense.fits[0];
    ASSERT_EQ(a.path, Path::dense);

    // The start by passes over the chunks, 0/1 weights of the partition.
    Mixture shape;
    shape.g = g;
    shape.p = p;
    shape.q = c.q;
    shape.covariance = c.covariance;
    shape.common_d = c.common_d;
    shape.distribution = c.distribution;
    shape.nu_option = c.nu;
    if (t) shape.nu.assign(g, 8.0);
    const std::vector<double> variances = variances_of(sim.data);
    StartRules sr;
    sr.d_floor_share = r.d_floor;
    sr.variances = variances;
    const StartPassFn pass = [&](const StartPass& request) {
        StartSums total;
        for (std::size_t k = 0; k + 1 < kChunks.size(); ++k) {
            const int j0 = kChunks[k], nb = kChunks[k + 1] - kChunks[k];
            std::vector<double> w(static_cast<std::size_t>(nb) * g, 0.0);
            for (int j = 0; j < nb; ++j) w[static_cast<std::size_t>(j) * g + (sim.labels[j0 + j] - 1)] = 1.0;
            merge_start_sums(total, start_sums(g, p, request, sim.data.x.data() + static_cast<std::size_t>(j0) * p,
                                               nb, w.data(), 2));
        }
        return total;
    };
    Mixture model = start_by_passes(shape, sr, pass);

    // EM by passes, as the Dask driver runs it.
    UpdateRules ur;
    ur.d_floor_share = r.d_floor;
    ur.variances = variances;
    std::vector<double> trace;
    bool converged = false;
    for (;;) {
        const PassModel pm = pass_model(model);
        ASSERT_TRUE(pm.dense);
        const ChunkStatistics total = statistics_by_chunks(pm, sim.data, 3);
        ASSERT_TRUE(total.r2gamma.empty());
        trace.push_back(total.log_likelihood);
        converged = stopping_met(r.stopping, r.tol, trace);
        const bool last = converged || static_cast<int>(trace.size()) >= r.max_iter;
        ur.factor_step = !last;
        model = update_model(pm, total, ur);
        if (last) break;
    }
    ASSERT_GT(a.iterations, 10);
    EXPECT_EQ(converged, a.converged);
    ASSERT_EQ(trace.size(), a.trace.size());
    for (std::size_t k = 0; k < trace.size(); ++k)
        EXPECT_NEAR(trace[k], a.trace[k], 1e-10 * std::abs(a.trace[k])) << "iteration " << k + 1;
    for (std::size_t e = 0; e < a.model.weights.size(); ++e)
        EXPECT_NEAR(model.weights[e], a.model.weights[e], 1e-8);
    for (std::size_t e = 0; e < a.model.nu.size(); ++e) EXPECT_NEAR(model.nu[e], a.model.nu[e], 1e-6 * a.model.nu[e]);
}

INSTANTIATE_TEST_SUITE_P(Cases, DensePasses, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The dense chunk statistics against sums observation by observation over
// the library's own posteriors (score), and the same digits on any thread
// count.
TEST(DensePassStatistics, MatchDirectSumsAndAnyThreadCount) {
    for (const bool t : {false, true}) {
        const int p = 5, g = 2, n = 1000;
        const test::Simulated sim = test::simulate(n, p, 1, g, 3.0, t ? 5.0 : 0.0, 23);
        FitRequest r;
        r.g_min = r.g_max = g;
        r.q = 1;
        r.distribution = t ? Distribution::t : Distribution::normal;
        r.nu_option = NuOption::fixed;
        r.nu = {7.0};
        r.start = StartKind::partition;
        r.partition = sim.labels;
        r.max_iter = 5;
        r.path = Path::dense;
        r.acceleration = Acceleration::none;  // the passes iterate plainly
        const RunResult res = fit(sim.data, r);
        ASSERT_EQ(res.fits.size(), 1u);
        const Mixture& m = res.fits[0].model;
        const PassModel pm = pass_model(m);
        ASSERT_TRUE(pm.dense);
        const ChunkStatistics one = chunk_statistics(pm, sim.data.x.data(), n, 1);
        for (const int threads : {2, 3, 8}) {
            const ChunkStatistics many = chunk_statistics(pm, sim.data.x.data(), n, threads);
            EXPECT_EQ(one.log_likelihood, many.log_likelihood);
            EXPECT_EQ(one.tau_sum, many.tau_sum);
            EXPECT_EQ(one.weight, many.weight);
            EXPECT_EQ(one.r1, many.r1);
            EXPECT_EQ(one.r2packed, many.r2packed);
            EXPECT_EQ(one.tlog, many.tlog);
        }
        // Direct sums: tau from score, u = (nu + p) / (nu + delta), delta
        // from the full covariance matrices.
        const Scores s = score(m, sim.data);
        const std::vector<double> cov = covariances(m);
        EXPECT_NEAR(one.log_likelihood, s.log_likelihood, 1e-6 * std::abs(s.log_likelihood));
        for (int i = 0; i < g; ++i) {
            // Sigma^-1 by Gauss-Jordan on the p x p matrix.
            std::vector<double> a(cov.begin() + i * p * p, cov.begin() + (i + 1) * p * p), inv(p * p, 0.0);
            for (int k = 0; k < p; ++k) inv[k * p + k] = 1.0;
            for (int k = 0; k < p; ++k) {
                const double piv = a[k * p + k];
                for (int l = 0; l < p; ++l) {
                    a[k * p + l] /= piv;
                    inv[k * p + l] /= piv;
                }
                for (int rr = 0; rr < p; ++rr) {
                    if (rr == k) continue;
                    const double f = a[rr * p + k];
                    for (int l = 0; l < p; ++l) {
                        a[rr * p + l] -= f * a[k * p + l];
                        inv[rr * p + l] -= f * inv[k * p + l];
                    }
                }
            }
            double ts = 0.0, ws = 0.0;
            std::vector<double> r1(p, 0.0), r2(p * p, 0.0);
            for (int j = 0; j < n; ++j) {
                std::vector<double> dev(p);
                for (int k = 0; k < p; ++k) dev[k] = sim.data.x[j * p + k] - m.means[i * p + k];
                double delta = 0.0;
                for (int k = 0; k < p; ++k)
                    for (int l = 0; l < p; ++l) delta += dev[k] * inv[k * p + l] * dev[l];
                const double u = t ? (7.0 + p) / (7.0 + delta) : 1.0;
                const double tau = s.posteriors[j * g + i];
                ts += tau;
                ws += tau * u;
                for (int k = 0; k < p; ++k) {
                    r1[k] += tau * u * dev[k];
                    for (int l = 0; l < p; ++l) r2[k * p + l] += tau * u * dev[k] * dev[l];
                }
            }
            EXPECT_NEAR(one.tau_sum[i], ts, 1e-8 * ts);
            EXPECT_NEAR(one.weight[i], ws, 1e-8 * ws);
            for (int k = 0; k < p; ++k) {
                EXPECT_NEAR(one.r1[i * p + k], r1[k], 1e-7 * (1.0 + std::abs(r1[k])));
                EXPECT_NEAR(one.r2diag[i * p + k], r2[k * p + k], 1e-8 * r2[k * p + k]);
                for (int l = 0; l <= k; ++l)
                    EXPECT_NEAR(one.r2packed[i * (p * (p + 1) / 2) + k * (k + 1) / 2 + l], r2[k * p + l],
                                1e-7 * (1.0 + std::abs(r2[k * p + l])));
            }
        }
    }
}

// The rule: dense while the packed matrices cost no more than the low-rank
// terms, low-rank at large p.
TEST(DensePassRule, DenseAtSmallPLowRankAtLargeP) {
    struct Row {
        int p, q;
        bool dense;
    };
    for (const Row& row : {Row{5, 1, true}, Row{10, 2, true}, Row{20, 2, true}, Row{20, 1, false},
                           Row{60, 4, false}, Row{100, 10, false}})
        EXPECT_EQ(dense_passes(row.p, row.q), row.dense) << "p = " << row.p << ", q = " << row.q;
}

}  // namespace
}  // namespace torva
