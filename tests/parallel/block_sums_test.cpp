// Block sums on any number of threads, for n below, at and beyond a block
// and not a multiple of it: the totals equal the plain computation bit for
// bit (one observation at a time within each block, the blocks added in
// order), every block is formed exactly once, over its own observations,
// into partial sums that are zero on entry, and the blocks are added in
// order however late their threads finish them, also with more blocks than
// slots.
#include <omp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "parallel/block_sums.h"

namespace torva {
namespace {

// Terms whose sum depends on the order of the additions.
double term(int j, std::size_t k) {
    return std::ldexp(1.0 + std::sin(0.7 * j + static_cast<double>(k)), (j * 7 + static_cast<int>(k)) % 60 - 30);
}

TEST(BlockSums, SameTotalsAsThePlainSumsOnAnyThreadCount) {
    const std::size_t width = 11;
    for (int n : {1, kSumBlock - 1, kSumBlock, kSumBlock + 1, 9 * kSumBlock + 37, 40 * kSumBlock + 5}) {
        std::vector<double> plain(width, 0.0);
        for (int j0 = 0; j0 < n; j0 += kSumBlock) {
            std::vector<double> part(width, 0.0);
            for (int j = j0; j < std::min(n, j0 + kSumBlock); ++j)
                for (std::size_t k = 0; k < width; ++k) part[k] += term(j, k);
            for (std::size_t k = 0; k < width; ++k) plain[k] += part[k];
        }
        for (int threads : {1, 2, 3, 7, 3 * omp_get_num_procs() + 1}) {
            for (bool late : {false, true}) {
                const std::string where = "n " + std::to_string(n) + ", threads " + std::to_string(threads) +
                                          (late ? ", every third block late" : "");
                BlockSums bs;
                bs.size(width, threads);
                std::vector<std::atomic<int>> formed(static_cast<std::size_t>(sum_blocks(n)));
                std::atomic<int> not_zero{0}, wrong_range{0};
                block_sums(
                    threads, n, bs,
                    [&](int, int j0, int nb, double* part) {
                        const int b = j0 / kSumBlock;
                        formed[static_cast<std::size_t>(b)].fetch_add(1);
                        if (j0 % kSumBlock != 0 || nb != std::min(kSumBlock, n - j0)) wrong_range.fetch_add(1);
                        // Blocks finished out of order: the later ones wait in
                        // their slots until these are added.
                        if (late && b % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                        for (std::size_t k = 0; k < width; ++k) {
                            if (part[k] != 0.0) not_zero.fetch_add(1);
                            for (int j = j0; j < j0 + nb; ++j) part[k] += term(j, k);
                        }
                    },
                    AddAll{width});
                EXPECT_EQ(bs.total, plain) << where;
                EXPECT_EQ(not_zero.load(), 0) << where;
                EXPECT_EQ(wrong_range.load(), 0) << where;
                for (std::size_t b = 0; b < formed.size(); ++b)
                    ASSERT_EQ(formed[b].load(), 1) << where << ", block " << b;
            }
        }
    }
}

}  // namespace
}  // namespace torva
