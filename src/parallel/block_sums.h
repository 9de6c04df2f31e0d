// Sums over the observations in fixed blocks, the same on any number of
// threads. The observations 0..n-1 fall into blocks of kSumBlock (the last
// one shorter); a block's partial sums are formed from zero in observation
// order, and the partial sums of the blocks are then added to the totals in
// block order. Neither depends on the thread count, so neither does any
// result. The blocks are handed out one at a time to whichever thread is
// free, so a thread that is slowed or descheduled delays only the blocks it
// holds; a block's partial sums wait in one of a ring of slots until every
// earlier block has been added, and whichever thread is free adds them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "parallel/thread_team.h"

namespace torva {

// Observations per block of every sum over the observations.
constexpr int kSumBlock = 256;

inline int sum_blocks(int n) { return n <= 0 ? 0 : (n - 1) / kSumBlock + 1; }

// The offset in an array of doubles for what follows `at`: a multiple of 8
// at least 8 doubles (a cache line) further on, so that data laid out this
// way never share a line with what precedes them.
inline std::size_t new_line(std::size_t at) { return (at + 7) / 8 * 8 + 8; }

// Doubles from the start of one thread's share of a scratch array to the
// next, for shares of `need` doubles: whole pages and two more between
// them. Shares laid end to end (each on lines of its own) made every
// thread slower as more threads wrote theirs: the covariance sums on 15
// threads took 0.73 ms against 0.48 ms with the shares this far apart,
// their loops over first-level-cached data running three times slower.
inline std::size_t thread_share(std::size_t need) { return (need + 511) / 512 * 512 + 1024; }

// One round of waiting: a few thousand spins (the wait is normally short),
// then giving the processor away, then sleeping, so that a waiting thread
// never keeps a processor from a thread that has work.
inline void wait_step(int& rounds) {
    if (rounds < 2000) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (rounds < 2200) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ++rounds;
}

// Storage of one family of block sums: `width` doubles per block, a ring of
// slots for the partial sums of blocks not yet added, and the totals.
struct BlockSums {
    struct Control {
        alignas(64) std::atomic<int> next{0};     // the next block to hand out
        alignas(64) std::atomic<int> folded{0};   // blocks added to the totals
        alignas(64) std::atomic<int> folding{0};  // 1 while a thread adds
        std::unique_ptr<std::atomic<int>[]> ready;  // per slot: its block, or -1
    };
    std::size_t width = 0;
    std::size_t pitch = 0;  // doubles per slot, whole cache lines
    int slots = 1;
    std::vector<double> part;   // slots x pitch, from the first cache line boundary in it
    std::size_t lead = 0;       // doubles before that boundary
    std::vector<double> total;  // width
    std::unique_ptr<Control> ctl;

    // Sized for `width` doubles per block on a team of `nthreads`: sixteen
    // slots per thread (so that a descheduled thread holding the oldest
    // block rarely makes the others wait), fewer for wide sums (at least
    // four per thread, at most kSlotBytes in all where that allows).
    static constexpr std::size_t kSlotBytes = std::size_t{32} << 20;
    void size(std::size_t width_, int nthreads) {
        width = width_;
        pitch = new_line(width);
        const std::size_t fit = kSlotBytes / sizeof(double) / pitch;
        slots = nthreads <= 1 ? 1
                              : static_cast<int>(std::max<std::size_t>(
                                    4 * static_cast<std::size_t>(nthreads),
                                    std::min<std::size_t>(16 * static_cast<std::size_t>(nthreads), fit)));
        part.assign(pitch * static_cast<std::size_t>(slots) + 8, 0.0);
        // Slots on cache line boundaries, so that two slots never share one.
        lead = (64 - reinterpret_cast<std::uintptr_t>(part.data()) % 64) % 64 / sizeof(double);
        total.assign(width, 0.0);
        ctl = std::make_unique<Control>();
        ctl->ready = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(slots));
    }
    double* slot(int b) { return part.data() + lead + static_cast<std::size_t>(b % slots) * pitch; }
};

namespace detail {

// Adds the partial sums of every ready block, in block order, unless
// another thread is doing so; looks again after letting go, so that a block
// made ready meanwhile is not left behind.
template <class Fold>
void fold_ready(BlockSums& bs, int nblocks, Fold& fold) {
    BlockSums::Control& c = *bs.ctl;
    for (;;) {
        int idle = 0;
        if (!c.folding.compare_exchange_strong(idle, 1)) return;
        int f = c.folded.load(std::memory_order_relaxed);
        while (f < nblocks && c.ready[f % bs.slots].load(std::memory_order_acquire) == f) {
            fold(bs.total.data(), static_cast<const double*>(bs.slot(f)));
            ++f;
            c.folded.store(f);
        }
        c.folding.store(0);
        if (f >= nblocks || c.ready[f % bs.slots].load() != f) return;
    }
}

}  // namespace detail

// Block sums over observations 0..n-1 on up to `nthreads` threads (bs sized
// for at least that many): block(thread, j0, nb, part) forms the partial
// sums of observations j0..j0+nb-1 into part (zero on entry), on thread
// number `thread` of the team; fold(total, part) adds them to the totals
// (zero at the start), for the blocks in order, one at a time.
template <class Block, class Fold>
void block_sums(int nthreads, int n, BlockSums& bs, Block block, Fold fold) {
    const int nblocks = sum_blocks(n);
    std::fill(bs.total.begin(), bs.total.end(), 0.0);
    const int team = std::min({nthreads, nblocks, bs.slots});
    if (team <= 1) {
        double* part = bs.slot(0);
        for (int b = 0; b < nblocks; ++b) {
            const int j0 = b * kSumBlock;
            std::fill_n(part, bs.width, 0.0);
            block(0, j0, std::min(kSumBlock, n - j0), part);
            fold(bs.total.data(), static_cast<const double*>(part));
        }
        return;
    }
    BlockSums::Control& c = *bs.ctl;
    c.next.store(0, std::memory_order_relaxed);
    c.folded.store(0, std::memory_order_relaxed);
    c.folding.store(0, std::memory_order_relaxed);
    for (int k = 0; k < bs.slots; ++k) c.ready[k].store(-1, std::memory_order_relaxed);
    run_team(team, [&](int me) {
        for (;;) {
            const int b = c.next.fetch_add(1, std::memory_order_relaxed);
            if (b >= nblocks) break;
            // The slot is free once the block that last held it is added.
            for (int rounds = 0; c.folded.load(std::memory_order_acquire) <= b - bs.slots;)
                wait_step(rounds);
            double* part = bs.slot(b);
            const int j0 = b * kSumBlock;
            std::fill_n(part, bs.width, 0.0);
            block(me, j0, std::min(kSumBlock, n - j0), part);
            // Only a block that is next to be added needs this thread to add
            // it: otherwise the thread adding the blocks before it sees it
            // ready (it looks again after letting go, and the ready mark and
            // the count of blocks added are each stored before the other is
            // read).
            c.ready[b % bs.slots].store(b);
            if (c.folded.load() >= b) detail::fold_ready(bs, nblocks, fold);
        }
    });
    detail::fold_ready(bs, nblocks, fold);
}

// The usual fold: every total plus the block's partial sum, four totals at
// a time (each still a single addition of its own).
struct AddAll {
    std::size_t width;
    void operator()(double* total, const double* part) const {
        typedef double four __attribute__((vector_size(32)));
        std::size_t k = 0;
        for (; k + 4 <= width; k += 4) {
            four t, q;
            __builtin_memcpy(&t, total + k, sizeof t);
            __builtin_memcpy(&q, part + k, sizeof q);
            t += q;
            __builtin_memcpy(total + k, &t, sizeof t);
        }
        for (; k < width; ++k) total[k] += part[k];
    }
};

}  // namespace torva
