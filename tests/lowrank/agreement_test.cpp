// The low-rank path against the dense path: from the same stored partition,
// with one factor step per iteration on both, the two make the same updates,
// so their log-likelihoods agree at every iteration (to 1e-9 relative) and
// they stop at the same iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lowrank/lowrank_support.h"
#include "torva/torva.h"

namespace torva {
namespace {

using Case = test::FormCase;

// Each row gives, in order, the name, distribution, nu option, covariance form, common_d and q.
// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
const Case kCases[] = {
    {"normal_unrestricted_q1", Distribution::normal, NuOption::fixed, Covariance::unrestricted, false, 1},
    {"normal_unrestricted_q4", Distribution::normal, NuOption::fixed, Covariance::unrestricted, false, 4},
    {"normal_common_d_q1", Distribution::normal, NuOption::fixed, Covariance::unrestricted, true, 1},
    {"normal_common_d_q4", Distribution::normal, NuOption::fixed, Covariance::unrestricted, true, 4},
    {"normal_equal_q1", Distribution::normal, NuOption::fixed, Covariance::equal, false, 1},
    {"normal_equal_q4", Distribution::normal, NuOption::fixed, Covariance::equal, false, 4},
    {"t_fixed_q1", Distribution::t, NuOption::fixed, Covariance::unrestricted, false, 1},
    {"t_per_component_q2", Distribution::t, NuOption::per_component, Covariance::unrestricted, false, 2},
    {"t_per_component_q4", Distribution::t, NuOption::per_component, Covariance::unrestricted, false, 4},
    {"t_common_q1", Distribution::t, NuOption::common, Covariance::unrestricted, false, 1},
    {"t_common_equal_q2", Distribution::t, NuOption::common, Covariance::equal, false, 2},
    {"t_moments_q1", Distribution::t, NuOption::moments, Covariance::unrestricted, false, 1},
    {"t_moments_common_d_q4", Distribution::t, NuOption::moments, Covariance::unrestricted, true, 4},
};

class Agreement : public ::testing::TestWithParam<Case> {};

TEST_P(Agreement, SameTraceAndIterationsFromAPartition) {
    const Case& c = GetParam();
    const int p = 6, g = 3;
    const bool t = c.distribution == Distribution::t;
    const test::Simulated sim = test::simulate(240, p, 2, g, 3.0, t ? 6.0 : 0.0, 11);
    FitRequest r;
    // One value of g gives one fit per run, which the size checks below rely on before fits[0] is
    // read.
    r.g_min = r.g_max = g;
    r.q = c.q;
    r.distribution = c.distribution;
    r.nu_option = c.nu;
    r.nu = {8.0};
    r.covariance = c.covariance;
    r.common_d = c.common_d;
    // Both runs start from the same labels, so no start search can send them to different
    // solutions.
    r.start = StartKind::partition;
    r.partition = sim.labels;
    r.tol = 1e-9;
    r.max_iter = 150;
    r.factor_steps = 1;
    r.acceleration = torva::Acceleration::none;  // the plain iteration on both paths
    r.path = Path::dense;
    const RunResult dense = fit(sim.data, r);
    // Only the path changes between the two runs; any other field altered here would make the
    // traces incomparable.
    r.path = Path::low_rank;
    const RunResult low = fit(sim.data, r);
    ASSERT_EQ(dense.fits.size(), 1u);
    ASSERT_EQ(low.fits.size(), 1u);
    const FitOutcome& a = dense.fits[0];
    const FitOutcome& b = low.fits[0];
    // Without these two checks, a request routed to the same path twice would agree with itself
    // and pass.
    EXPECT_EQ(a.path, Path::dense);
    EXPECT_EQ(b.path, Path::low_rank);
    EXPECT_EQ(a.status, b.status) << a.status_text << " / " << b.status_text;
    // A run that stopped after a few iterations would compare too little of the trace to mean
    // much.
    ASSERT_GT(a.iterations, 10);
    EXPECT_EQ(a.iterations, b.iterations);
    // Fatal on a mismatch, because the loop indexes b.trace by the length of a.trace.
    ASSERT_EQ(a.trace.size(), b.trace.size());
    for (std::size_t k = 0; k < a.trace.size(); ++k)
        EXPECT_NEAR(b.trace[k], a.trace[k], 1e-9 * std::abs(a.trace[k])) << "iteration " << k + 1;
    // The tolerance scales with the value: at a log-likelihood of -3000 it allows a difference of
    // 3e-6.
    EXPECT_NEAR(b.log_likelihood, a.log_likelihood, 1e-9 * std::abs(a.log_likelihood));
    EXPECT_EQ(a.flags, b.flags);
    for (std::size_t e = 0; e < a.model.weights.size(); ++e)
        EXPECT_NEAR(b.model.weights[e], a.model.weights[e], 1e-7);
    // Relative, unlike the absolute bound on the weights, which cannot exceed 1; a nu of 8 may
    // differ by 8e-5.
    for (std::size_t e = 0; e < a.model.nu.size(); ++e) EXPECT_NEAR(b.model.nu[e], a.model.nu[e], 1e-5 * a.model.nu[e]);
}

// The lambda replaces gtest's default index suffix, so a failure reads like
// Cases/Agreement.SameTraceAndIterationsFromAPartition/t_common_q1.
INSTANTIATE_TEST_SUITE_P(Cases, Agreement, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace torva
