// Sums over the observations that keep their order on any number of
// threads. The observations go in blocks to the threads in turn (block b to
// thread b mod the team size, a static schedule); a sum's accumulators (a
// tile) pass from thread to thread, taking block b only after block b - 1,
// so every sum receives its terms in observation order and each thread reads
// only its own blocks of the data.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace torva {

// How many blocks of observations a tile has taken so far, on a cache line
// of its own.
struct alignas(64) SweepProgress {
    std::atomic<int> blocks{0};
};

// The offset in an array of doubles for what follows `at`: a multiple of 8
// at least 8 doubles (a cache line) further on, so that tiles laid out this
// way never share a line, as they may be on different threads.
inline std::size_t new_line(std::size_t at) { return (at + 7) / 8 * 8 + 8; }

// Observations per block on a team of T threads: about `target`, such that
// the blocks come in whole rounds of T, so that no thread is left to take a
// last, short round on its own.
inline int team_block(int n, int T, int target) {
    const long long round = static_cast<long long>(T) * target;
    const long long rounds = std::max(1LL, (n + round / 2) / round);
    const long long per = (n + rounds * T - 1) / (rounds * T);
    return static_cast<int>(std::max(1LL, per));
}

// Spins before a waiting thread starts yielding its processor.
constexpr int kSweepSpins = 4000;

// Waits until the counter reaches the value: spinning at first, as the wait
// is normally a few hundred cycles, then giving the processor away in turn,
// so that with more threads than processors the thread waited for can run.
inline void wait_for(const std::atomic<int>& counter, int value) {
    for (int spin = 0; counter.load(std::memory_order_acquire) != value; ++spin) {
        if (spin < kSweepSpins) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

// The sums of a set of tiles over observations 0..n-1, the tiles in groups
// (group i is tiles [first[i], first[i+1]), for instance the tiles of one
// component). For each of its blocks of J observations a thread runs
// begin(thread, j0, nb, i) for each group i in turn and then
// step(thread, j0, nb, tile) for the group's tiles, each tile once it has
// taken the previous block; progress holds a counter for every tile.
template <class Begin, class Step>
void ordered_sweep(int nthreads, int n, int J, const std::vector<int>& first,
                   std::vector<SweepProgress>& progress, Begin begin, Step step) {
    const int nblocks = (n + J - 1) / J;
    const int ngroups = static_cast<int>(first.size()) - 1;
    for (SweepProgress& pr : progress) pr.blocks.store(0, std::memory_order_relaxed);
#pragma omp parallel num_threads(nthreads)
    {
        const int team = omp_get_num_threads();
        const int me = omp_get_thread_num();
        for (int blk = me; blk < nblocks; blk += team) {
            const int j0 = blk * J;
            const int nb = std::min(J, n - j0);
            for (int i = 0; i < ngroups; ++i) {
                begin(me, j0, nb, i);
                for (int t = first[i]; t < first[i + 1]; ++t) {
                    std::atomic<int>& done = progress[static_cast<std::size_t>(t)].blocks;
                    wait_for(done, blk);
                    step(me, j0, nb, t);
                    done.store(blk + 1, std::memory_order_release);
                }
            }
        }
    }
}

}  // namespace torva
