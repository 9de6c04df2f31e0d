// The library's search scheme (strong starts): every g of a range searched
// from its own seeds, so that it starts as the same g fitted alone; the same
// numbers on any number of threads; and random starts from subsets that reach
// what the k-means starts reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "library/library_support.h"

namespace {

using namespace torva_library_test;

torva::Dataset three_groups() {
    std::size_t used = 0;
    return dataset(numbers(examples_dir() / "three_groups.dat"), 150, 4, {}, used);
}

torva::FitRequest strong(int gmin, int gmax, int q) {
    torva::FitRequest spec;
    spec.g_min = gmin;
    spec.g_max = gmax;
    spec.q = q;
    spec.search.random_starts = 3;
    spec.search.kmeans_starts = 3;
    spec.search.seeds = {1, 2, 3};
    return spec;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(StrongStarts, EveryGOfARangeSearchesAsThatGAlone) {
    const torva::Dataset data = three_groups();
    torva::FitRequest spec = strong(1, 4, 1);
    spec.threads = 1;
    const torva::RunResult range = torva::fit(data, spec);
    spec.threads = 4;
    const torva::RunResult wide = torva::fit(data, spec);
    ASSERT_EQ(range.fits.size(), 4u);
    ASSERT_EQ(wide.fits.size(), 4u);
    for (int g = 1; g <= 4; ++g) {
        const torva::FitOutcome& f = range.fits[static_cast<std::size_t>(g - 1)];
        // Exactly the three starts of each kind asked.
        ASSERT_EQ(f.starts.size(), 6u) << g;
        // The same bits on one thread and on four.
        const torva::FitOutcome& w = wide.fits[static_cast<std::size_t>(g - 1)];
        EXPECT_TRUE(same_bits(f.log_likelihood, w.log_likelihood)) << g;
        EXPECT_EQ(f.model.means, w.model.means) << g;

        spec.g_min = spec.g_max = g;
        spec.threads = 0;
        const torva::RunResult alone = torva::fit(data, spec);
        ASSERT_EQ(alone.fits.size(), 1u);
        const torva::FitOutcome& a = alone.fits[0];
        ASSERT_EQ(a.starts.size(), f.starts.size());
        for (std::size_t k = 0; k < f.starts.size(); ++k) {
            EXPECT_EQ(a.starts[k].kmeans, f.starts[k].kmeans);
            EXPECT_TRUE(same_bits(a.starts[k].log_likelihood, f.starts[k].log_likelihood)) << g << " start " << k;
        }
        // The range may keep the start split from g - 1 instead (not for the
        // first g), only when its short fit is better: then the final fit
        // reaches at least as high (here the same optimum, to rounding).
        if (g == 1 || same_bits(a.log_likelihood, f.log_likelihood)) {
            EXPECT_EQ(a.model.means, f.model.means) << g;
        } else {
            EXPECT_GT(f.log_likelihood, a.log_likelihood - 1e-6) << g;
        }
    }
}

// The starts of each kind a search runs: a count given, exactly (also below
// 2 g); one left unset, the default 10 grown to 2 g; on both paths.
TEST(StrongStarts, AskedCountsRunExactlyAndUnsetOnesGrowWithG) {
    const torva::Dataset data = three_groups();
    struct Case {
        std::optional<int> random, kmeans;
        int g;
        torva::Path path;
        std::size_t want_random, want_kmeans;
    };
    const std::optional<int> unset;
    const std::vector<Case> cases = {
        {3, 3, 4, torva::Path::dense, 3, 3},
        {0, 3, 4, torva::Path::low_rank, 0, 3},
        {unset, 0, 6, torva::Path::dense, 12, 0},
        {1, unset, 6, torva::Path::low_rank, 1, 12},
        {unset, unset, 2, torva::Path::dense, 10, 10},
        {unset, unset, 2, torva::Path::low_rank, 10, 10},
    };
    for (const Case& c : cases) {
        torva::FitRequest spec = strong(c.g, c.g, 1);
        spec.search.random_starts = c.random;
        spec.search.kmeans_starts = c.kmeans;
        spec.path = c.path;
        spec.search_max_iter = 3;
        spec.max_iter = 3;
        const torva::RunResult r = torva::fit(data, spec);
        ASSERT_EQ(r.fits.size(), 1u);
        std::size_t kmeans = 0;
        for (const torva::StartRecord& s : r.fits[0].starts) kmeans += s.kmeans ? 1 : 0;
        SCOPED_TRACE("g " + std::to_string(c.g) + (c.path == torva::Path::dense ? " dense" : " low-rank"));
        EXPECT_EQ(r.fits[0].starts.size() - kmeans, c.want_random);
        EXPECT_EQ(kmeans, c.want_kmeans);
    }
}

// Random starts alone against k-means starts alone, g = 2, q = 2.
TEST(StrongStarts, RandomStartsReachTheKmeansStarts) {
    const torva::Dataset data = three_groups();
    torva::FitRequest spec = strong(2, 2, 2);
    spec.search.random_starts = 10;
    spec.search.kmeans_starts = 0;
    const double random_only = torva::fit(data, spec).fits[0].log_likelihood;
    spec.search.random_starts = 0;
    spec.search.kmeans_starts = 10;
    const double kmeans_only = torva::fit(data, spec).fits[0].log_likelihood;
    EXPECT_GT(random_only, kmeans_only - 1.0);
}

}  // namespace

// Beyond SearchOptions::sample rows the starts are fitted on a sample drawn
// from the seeds: the same numbers on any thread count, other numbers than
// the search on all rows, and the final fit still on every observation. At or
// above n the sample is all of the data: the same bits as no sample.
TEST(StrongStarts, ASampleSearchRepeatsAndStopsAtN) {
    const torva::Dataset data = three_groups();
    torva::FitRequest spec = strong(2, 3, 1);
    spec.search.sample = 0;
    const torva::RunResult all = torva::fit(data, spec);
    spec.search.sample = 150;
    const torva::RunResult at_n = torva::fit(data, spec);
    spec.search.sample = 40;
    spec.threads = 1;
    const torva::RunResult one = torva::fit(data, spec);
    spec.threads = 4;
    const torva::RunResult four = torva::fit(data, spec);
    ASSERT_EQ(all.fits.size(), 2u);
    ASSERT_EQ(one.fits.size(), 2u);
    bool starts_differ = false;
    for (std::size_t i = 0; i < 2; ++i) {
        const torva::FitOutcome &a = all.fits[i], &n = at_n.fits[i], &o = one.fits[i], &f = four.fits[i];
        EXPECT_TRUE(same_bits(a.log_likelihood, n.log_likelihood)) << i;
        EXPECT_EQ(a.model.means, n.model.means) << i;
        EXPECT_TRUE(same_bits(o.log_likelihood, f.log_likelihood)) << i;
        EXPECT_EQ(o.model.means, f.model.means) << i;
        ASSERT_EQ(o.starts.size(), a.starts.size()) << i;
        for (std::size_t k = 0; k < o.starts.size(); ++k) {
            EXPECT_TRUE(same_bits(o.starts[k].log_likelihood, f.starts[k].log_likelihood)) << i << " " << k;
            starts_differ = starts_differ || !same_bits(o.starts[k].log_likelihood, a.starts[k].log_likelihood);
        }
        EXPECT_EQ(o.posteriors.size(), static_cast<std::size_t>(data.n) * o.g) << i;
        EXPECT_EQ(o.status, 0) << i;
    }
    EXPECT_TRUE(starts_differ);
    spec.search.sample = -1;
    EXPECT_THROW(torva::fit(data, spec), torva::RequestError);
}
