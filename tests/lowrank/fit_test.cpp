// Whole fits on the low-rank path: fewer observations than variables, the
// same results on any thread count, the dense path refused where its p x p
// matrices cannot be had, and the requests the low-rank path refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lowrank/lowrank_support.h"
#include "torva/torva.h"

namespace torva {
namespace {

// Agreement of two labellings up to a permutation of two groups.
double agreement(const std::vector<int>& labels, const std::vector<double>& tau, int g) {
    int same = 0, n = static_cast<int>(labels.size());
    for (int j = 0; j < n; ++j) {
        int best = 0;
        for (int i = 1; i < g; ++i)
            if (tau[j * g + i] > tau[j * g + best]) best = i;
        same += (best + 1) == labels[j];
    }
    return std::max(same, n - same) / static_cast<double>(n);
}

TEST(LowRankFit, FewerObservationsThanVariablesRecoverTheGroups) {
    const test::Simulated sim = test::simulate(40, 5000, 2, 2, 0.3, 0.0, 21, true);
    // With 20 observations a component for 5,000 variables: a D of each
    // component's own (the default; its starts compared under one D) and one
    // D for both.
    for (bool common : {false, true}) {
        SCOPED_TRACE(common ? "common D" : "own D");
        FitRequest r;
        r.g_min = r.g_max = 2;
        r.q = 2;
        r.common_d = common;
        r.search.seeds = {1, 2, 3};
        r.search.random_starts = 2;
        r.search.kmeans_starts = 4;
        const RunResult out = fit(sim.data, r);
        ASSERT_EQ(out.fits.size(), 1u);
        const FitOutcome& f = out.fits[0];
        EXPECT_EQ(f.path, Path::low_rank);
        EXPECT_FALSE(f.skipped);
        EXPECT_LE(f.status, 0) << f.status_text;
        EXPECT_TRUE(std::isfinite(f.log_likelihood));
        EXPECT_EQ(agreement(sim.labels, f.posteriors, 2), 1.0);
        // The drift rule ends the final fit well before the iteration limit.
        EXPECT_LT(f.trace.size(), 1500u);
        // D stays positive: at or above its floor.
        for (double d : f.model.specific_variances) EXPECT_GT(d, 0.0);
    }
}

// The adjusted Rand index of labels (1-based) against the posteriors' most
// probable components (n x g).
double adjusted_rand(const std::vector<int>& labels, const std::vector<double>& tau, int g) {
    const int n = static_cast<int>(labels.size());
    std::vector<double> table(static_cast<std::size_t>(g * g), 0.0), rows(static_cast<std::size_t>(g), 0.0),
        cols(static_cast<std::size_t>(g), 0.0);
    for (int j = 0; j < n; ++j) {
        int best = 0;
        for (int i = 1; i < g; ++i)
            if (tau[static_cast<std::size_t>(j * g + i)] > tau[static_cast<std::size_t>(j * g + best)]) best = i;
        const int a = labels[static_cast<std::size_t>(j)] - 1;
        table[static_cast<std::size_t>(a * g + best)] += 1.0;
        rows[static_cast<std::size_t>(a)] += 1.0;
        cols[static_cast<std::size_t>(best)] += 1.0;
    }
    const auto pairs = [](double c) { return c * (c - 1.0) / 2.0; };
    double within = 0.0, a = 0.0, b = 0.0;
    for (double c : table) within += pairs(c);
    for (int i = 0; i < g; ++i) {
        a += pairs(rows[static_cast<std::size_t>(i)]);
        b += pairs(cols[static_cast<std::size_t>(i)]);
    }
    const double expected = a * b / pairs(n), top = (a + b) / 2.0;
    return (within - expected) / (top - expected);
}

// Draws where every k-means and random start of the defaults splits along
// the groups' factors (the search without the correlation start ended at
// ARI 0.41, 0.23, -0.03 and 0.02, far below the fit from the true
// partition): the correlation start recovers the groups, wins the search
// and reaches the true partition's fit; on one and six threads alike.
TEST(LowRankFit, TheCorrelationStartRecoversGroupsThatKMeansSplitsAlongTheirFactors) {
    struct Case {
        int p;
        unsigned seed;
    };
    for (const Case c : {Case{500, 9}, Case{500, 21}, Case{1000, 8}, Case{5000, 24}}) {
        SCOPED_TRACE("p " + std::to_string(c.p) + ", seed " + std::to_string(c.seed));
        const test::Simulated sim = test::simulate(40, c.p, 2, 2, 0.3, 0.0, c.seed, true);
        FitRequest r;
        r.g_min = r.g_max = 2;
        r.q = 2;
        r.threads = 1;
        const RunResult out = fit(sim.data, r);
        const FitOutcome& f = out.fits[0];
        ASSERT_FALSE(f.skipped);
        EXPECT_EQ(f.path, Path::low_rank);
        EXPECT_LE(f.status, 0) << f.status_text;
        EXPECT_EQ(adjusted_rand(sim.labels, f.posteriors, 2), 1.0);
        // The winner is the correlation start, the last of the 21.
        ASSERT_EQ(f.starts.size(), 21u);
        const StartRecord* best = nullptr;
        for (const StartRecord& s : f.starts)
            if (s.accepted && (best == nullptr || s.log_likelihood > best->log_likelihood)) best = &s;
        ASSERT_NE(best, nullptr);
        EXPECT_TRUE(best->correlation);
        EXPECT_TRUE(f.starts.back().correlation);

        FitRequest truth = r;
        truth.start = StartKind::partition;
        truth.partition = sim.labels;
        const double from_truth = fit(sim.data, truth).fits[0].log_likelihood;
        EXPECT_GE(f.log_likelihood, from_truth - 1e-5 * std::fabs(from_truth));

        if (c.p == 500 && c.seed == 21) {
            r.threads = 6;
            const FitOutcome six = fit(sim.data, r).fits[0];
            ASSERT_EQ(six.starts.size(), f.starts.size());
            for (std::size_t s = 0; s < f.starts.size(); ++s)
                EXPECT_EQ(six.starts[s].log_likelihood, f.starts[s].log_likelihood);
            EXPECT_EQ(six.log_likelihood, f.log_likelihood);
            EXPECT_EQ(six.posteriors, f.posteriors);
        }
    }
}

TEST(LowRankFit, TheSameNumbersOnOneAndManyThreads) {
    const test::Simulated sim = test::simulate(900, 120, 3, 3, 2.0, 0.0, 5);
    FitRequest r;
    r.g_min = 2;
    r.g_max = 3;
    r.q = 3;
    r.path = Path::low_rank;
    r.search.seeds = {4, 5, 6};
    r.search.random_starts = 2;
    r.search.kmeans_starts = 2;
    r.threads = 1;
    const RunResult one = fit(sim.data, r);
    r.threads = 6;
    // Six threads run the search's starts side by side (900 observations
    // are four blocks, too few for a pass to use six threads).
    const RunResult six = fit(sim.data, r);
    ASSERT_EQ(one.fits.size(), six.fits.size());
    for (std::size_t k = 0; k < one.fits.size(); ++k) {
        ASSERT_EQ(one.fits[k].starts.size(), six.fits[k].starts.size());
        for (std::size_t s = 0; s < one.fits[k].starts.size(); ++s) {
            EXPECT_EQ(one.fits[k].starts[s].log_likelihood, six.fits[k].starts[s].log_likelihood);
            EXPECT_EQ(one.fits[k].starts[s].accepted, six.fits[k].starts[s].accepted);
        }
        EXPECT_EQ(one.fits[k].trace, six.fits[k].trace);
        EXPECT_EQ(one.fits[k].log_likelihood, six.fits[k].log_likelihood);
        EXPECT_EQ(one.fits[k].model.loadings, six.fits[k].model.loadings);
        EXPECT_EQ(one.fits[k].posteriors, six.fits[k].posteriors);
    }
}

void expect_refused(const FitRequest& r, const Dataset& d, const std::string& start) {
    try {
        (void)fit(d, r);
        ADD_FAILURE() << "not refused";
    } catch (const RequestError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
    }
}

TEST(LowRankFit, RefusedRequests) {
    Dataset big;
    big.n = 3;
    big.p = 200000;
    big.x.assign(static_cast<std::size_t>(big.n) * big.p, 0.0);
    for (std::size_t e = 0; e < big.x.size(); ++e) big.x[e] = static_cast<double>(e % 7);
    FitRequest r;
    r.g_min = r.g_max = 2;
    r.path = Path::dense;
    expect_refused(r, big, "FitRequest.path: the dense path needs about ");

    const test::Simulated sim = test::simulate(60, 8, 1, 2, 2.0, 0.0, 1);
    FitRequest s;
    s.g_min = s.g_max = 2;
    s.path = Path::low_rank;
    s.starts = Starts::legacy;
    expect_refused(s, sim.data, "FitRequest.path: the low-rank path runs the strong start search only");
    s.starts = Starts::strong;
    s.start = StartKind::parameters;
    s.parameters.weights = {0.5, 0.5};
    s.parameters.means.assign(16, 0.0);
    s.parameters.covariances.assign(2 * 64, 0.0);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 8; ++k) s.parameters.covariances[i * 64 + k * 9] = 1.0;
    expect_refused(s, sim.data, "FitRequest.path: the low-rank path starts from a partition or the automatic search");
}

TEST(LowRankFit, TheMessageOfTheDenseRefusalNamesBothNeeds) {
    Dataset big;
    big.n = 3;
    big.p = 200000;
    big.x.assign(static_cast<std::size_t>(big.n) * big.p, 1.0);
    big.x[0] = 2.0;
    FitRequest r;
    r.g_min = r.g_max = 2;
    r.path = Path::dense;
    try {
        (void)fit(big, r);
        FAIL();
    } catch (const RequestError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("for its p x p matrices (g = 2, p = 200000)"), std::string::npos) << m;
        EXPECT_NE(m.find("the low-rank path needs about"), std::string::npos) << m;
    }
    // Left to choose, the same request takes the low-rank path.
    EXPECT_EQ(chosen_path(FitRequest{}, big.n, big.p), Path::low_rank);
}

// The storage figure a call is checked against follows the path it takes:
// on the low-rank path no p x p term, so a run at p = 20,000 that needs
// some hundred megabytes is not refused for the dense path's 78 GB; it
// grows with g p q, not p^2.
TEST(LowRankFit, TheStorageFigureOfTheLowRankPathHasNoSquareOfP) {
    FitRequest r;
    r.g_min = r.g_max = 2;
    r.q = 2;
    r.threads = 1;
    const StorageNeed wide = fit_storage(2000, 20000, r), wider = fit_storage(2000, 40000, r);
    EXPECT_LT(wide.total(), 1e9);
    EXPECT_LT(wider.work - wide.work, 1.1 * wide.work);
    r.path = Path::dense;
    EXPECT_GT(fit_storage(2000, 20000, r).work, 8.0 * 2 * 20000.0 * 20000.0);
}

}  // namespace
}  // namespace torva
