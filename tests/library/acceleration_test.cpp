// The squared extrapolation of final fits (FitRequest::acceleration squarem)
// against the plain iteration: the same limit, as a plain fit run to a much
// tighter tolerance finds it, the log-likelihood that of the parameters
// returned, a trace that never falls, and fewer passes over the data.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "library/library_support.h"
#include "torva/torva.h"

namespace {

using torva::Acceleration;

torva::Dataset three_groups() {
    std::size_t used = 0;
    return torva_library_test::dataset(
        torva_library_test::numbers(torva_library_test::examples_dir() / "three_groups.dat"), 150, 4, {}, used);
}

struct Case {
    const char* name;
    int g, q;
    torva::Covariance covariance;
    bool common_d;
    torva::Distribution distribution;
};

torva::FitOutcome run(const torva::Dataset& data, const Case& c, Acceleration acc, double tol, int max_iter,
                      int threads = 2) {
    torva::FitRequest r;
    r.g_min = r.g_max = c.g;
    r.q = c.q;
    r.covariance = c.covariance;
    r.common_d = c.common_d;
    r.distribution = c.distribution;
    r.search.random_starts = 2;
    r.search.kmeans_starts = 2;
    r.search.seeds = {11, 22, 33};
    r.acceleration = acc;
    r.tol = tol;
    r.max_iter = max_iter;
    r.threads = threads;
    return torva::fit(data, r).fits.at(0);
}

TEST(Acceleration, ReachesThePlainLimitWithAFaithfulTraceInFewerPasses) {
    const torva::Dataset data = three_groups();
    using torva::Covariance, torva::Distribution;
    const Case cases[] = {
        {"normal, unrestricted", 4, 1, Covariance::unrestricted, false, Distribution::normal},
        {"normal, one factor, one group", 1, 1, Covariance::unrestricted, false, Distribution::normal},
        {"normal, common D", 4, 1, Covariance::unrestricted, true, Distribution::normal},
        {"normal, equal", 4, 2, Covariance::equal, false, Distribution::normal},
        {"t, unrestricted", 4, 1, Covariance::unrestricted, false, Distribution::t},
        {"t, common D", 4, 1, Covariance::unrestricted, true, Distribution::t},
        {"t, equal", 4, 2, Covariance::equal, false, Distribution::t},
    };
    int refused = 0, fast_passes = 0, plain_passes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const torva::FitOutcome limit = run(data, c, Acceleration::none, 1e-10, 50000);
        const torva::FitOutcome plain = run(data, c, Acceleration::none, 1e-5, 1500);
        const torva::FitOutcome fast = run(data, c, Acceleration::squarem, 1e-5, 1500);
        ASSERT_TRUE(limit.converged);
        ASSERT_TRUE(fast.converged);
        EXPECT_EQ(plain.passes, plain.iterations);
        // The limit to the tolerance's order (the Aitken estimate is an
        // estimate), and no farther from it than the plain fit to the same
        // tolerance by more than that.
        EXPECT_NEAR(fast.log_likelihood, limit.log_likelihood, 0.01);
        EXPECT_GE(fast.log_likelihood, plain.log_likelihood - 1e-3);
        // The log-likelihood reported is that of the parameters returned.
        const double recomputed = torva::score(fast.model, data).log_likelihood;
        EXPECT_NEAR(fast.log_likelihood, recomputed, 1e-9 * std::abs(recomputed));
        // The trace holds the accepted points only: it never falls.
        ASSERT_EQ(fast.trace.size(), static_cast<std::size_t>(fast.iterations));
        for (std::size_t k = 1; k < fast.trace.size(); ++k)
            EXPECT_GE(fast.trace[k], fast.trace[k - 1] - 1e-12 * std::abs(fast.trace[k - 1])) << "iteration " << k + 1;
        EXPECT_EQ(fast.flags & torva::flag_likelihood_fell, 0u);
        EXPECT_GE(fast.passes, fast.iterations);
        refused += fast.passes - fast.iterations;
        fast_passes += fast.passes;
        plain_passes += plain.passes;
    }
    // The safeguard ran: some extrapolated points were refused.
    EXPECT_GT(refused, 0);
    EXPECT_LT(fast_passes, plain_passes);
}

// The extrapolation reads merged statistics only: the same numbers on any
// number of threads.
TEST(Acceleration, TheSameNumbersOnAnyNumberOfThreads) {
    const torva::Dataset data = three_groups();
    const Case c{"t, unrestricted", 4, 1, torva::Covariance::unrestricted, false, torva::Distribution::t};
    const torva::FitOutcome one = run(data, c, Acceleration::squarem, 1e-5, 1500, 1);
    for (int threads : {3, 7}) {
        const torva::FitOutcome many = run(data, c, Acceleration::squarem, 1e-5, 1500, threads);
        EXPECT_EQ(many.passes, one.passes);
        EXPECT_EQ(many.trace, one.trace);
        EXPECT_EQ(many.model.loadings, one.model.loadings);
        EXPECT_EQ(many.model.specific_variances, one.model.specific_variances);
    }
}

}  // namespace
