// The rows of a search's sample: m distinct rows in order, all of them at
// m >= n, the same for the same seeds and others for other seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "start/search_sample.h"

namespace {

torva::Rng seeded(int a, int b, int c) {
    torva::Rng r;
    r.iseed[0] = a;
    r.iseed[1] = b;
    r.iseed[2] = c;
    return r;
}

TEST(SearchSample, DistinctRowsInOrderRepeatedFromTheSeeds) {
    struct Case {
        std::int64_t n, m;
    };
    for (const Case c : {Case{1000, 100}, Case{1000, 999}, Case{1000, 1000}, Case{1000, 5000}, Case{7, 1},
                         Case{1, 1}, Case{100000, 2}}) {
        const std::vector<std::int64_t> rows = torva::sample_rows(c.n, c.m, seeded(1, 2, 3));
        ASSERT_EQ(static_cast<std::int64_t>(rows.size()), std::min(c.n, c.m)) << c.n << " " << c.m;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            ASSERT_GE(rows[k], 0);
            ASSERT_LT(rows[k], c.n);
            if (k > 0) {
                ASSERT_LT(rows[k - 1], rows[k]);
            }
        }
        EXPECT_EQ(rows, torva::sample_rows(c.n, c.m, seeded(1, 2, 3)));
    }
    EXPECT_NE(torva::sample_rows(1000, 100, seeded(1, 2, 3)), torva::sample_rows(1000, 100, seeded(1, 2, 4)));
    // Spread over the rows: each half of them holds about half the sample.
    const std::vector<std::int64_t> rows = torva::sample_rows(1000000, 10000, seeded(5, 6, 7));
    std::int64_t low = 0;
    for (std::int64_t r : rows) low += r < 500000;
    EXPECT_NEAR(static_cast<double>(low), 5000.0, 300.0);
}

}  // namespace
