// Sums over the observations in fixed blocks, the same on any number of
// threads. The observations 0..n-1 fall into blocks of kSumBlock (the last
// one shorter); a block's partial sums are formed from zero in observation
// order, and the partial sums of the blocks are then added to the totals in
// block order. Neither depends on the thread count, so neither does any
// result. The blocks are handed out one at a time to whichever thread is
// free, so a thread that is slowed or descheduled delays only the blocks it
// holds; a block's partial sums wait in one of a ring of slots until every
// earlier block has been added, and whichever thread is free adds them.
// A block's sums may also be cut into pieces (the covariance sums of each
// component), handed out and added apart, each in block order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/thread_team.h"

namespace torva {

// Observations per block of every sum over the observations.
constexpr int kSumBlock = 256;

inline int sum_blocks(int n) { return n <= 0 ? 0 : (n - 1) / kSumBlock + 1; }

// The offset in an array of doubles for what follows `at`: a multiple of 8
// at least 8 doubles (a cache line) further on, so that data laid out this
// way never share a line with what precedes them.
inline std::size_t new_line(std::size_t at) { return (at + 7) / 8 * 8 + 8; }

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
// slots for the partial sums of blocks not yet added, and the totals. A
// block's sums may be cut into pieces (block_sums_in_pieces) that are
// formed and added apart, each piece's blocks in block order.
struct BlockSums {
    // Per piece: the blocks whose piece is added to the totals, and 1 while
    // a thread adds (a cache line of its own).
    struct alignas(64) Chain {
        std::atomic<int> folded{0};
        std::atomic<int> folding{0};
    };
    struct Control {
        alignas(64) std::atomic<int> next{0};     // the next piece of a block to hand out
        std::unique_ptr<Chain[]> chains;          // per piece
        std::unique_ptr<std::atomic<int>[]> ready;  // per slot and piece: its block, or -1
    };
    std::size_t width = 0;
    std::size_t pitch = 0;  // doubles per slot, whole cache lines
    int slots = 1;
    int pieces = 1;  // most pieces a block is cut into
    std::vector<double> part;   // slots x pitch, from the first cache line boundary in it
    std::size_t lead = 0;       // doubles before that boundary
    std::vector<double> total;  // width
    std::unique_ptr<Control> ctl;

    // Sized for `width` doubles per block, cut into at most `pieces_`, on a
    // team of `nthreads`: sixteen slots per thread (so that a descheduled
    // thread holding the oldest block rarely makes the others wait), fewer
    // for wide sums (at least four per thread, at most kSlotBytes in all
    // where that allows).
    static constexpr std::size_t kSlotBytes = std::size_t{32} << 20;
    void size(std::size_t width_, int nthreads, int pieces_ = 1) {
        width = width_;
        pitch = new_line(width);
        pieces = std::max(1, pieces_);
        const std::size_t fit = kSlotBytes / sizeof(double) / pitch;
        slots = nthreads <= 1 ? 1
                              : static_cast<int>(std::max<std::size_t>(
                                    4 * static_cast<std::size_t>(nthreads),
                                    std::min<std::size_t>(16 * static_cast<std::size_t>(nthreads), fit)));
        part.assign(pitch * static_cast<std::size_t>(slots) + 8, 0.0);
        // Slots on cache line boundaries: pieces that start on one (at a
        // multiple of 8 doubles) then share no line with their neighbours.
        lead = (64 - reinterpret_cast<std::uintptr_t>(part.data()) % 64) % 64 / sizeof(double);
        total.assign(width, 0.0);
        ctl = std::make_unique<Control>();
        ctl->chains = std::make_unique<Chain[]>(static_cast<std::size_t>(pieces));
        ctl->ready = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(slots) * pieces);
    }
    double* slot(int b) { return part.data() + lead + static_cast<std::size_t>(b % slots) * pitch; }
    std::atomic<int>& ready(int b, int u) { return ctl->ready[static_cast<std::size_t>(b % slots) * pieces + u]; }
};

namespace detail {

// Adds piece u of every ready block, in block order, unless another thread
// is adding that piece; looks again after letting go, so that a block made
// ready meanwhile is not left behind.
template <class Fold>
void fold_ready(BlockSums& bs, int nblocks, int u, Fold& fold) {
    BlockSums::Chain& c = bs.ctl->chains[static_cast<std::size_t>(u)];
    for (;;) {
        int idle = 0;
        if (!c.folding.compare_exchange_strong(idle, 1)) return;
        int f = c.folded.load(std::memory_order_relaxed);
        while (f < nblocks && bs.ready(f, u).load(std::memory_order_acquire) == f) {
            fold(bs.total.data(), static_cast<const double*>(bs.slot(f)), u);
            ++f;
            c.folded.store(f, std::memory_order_release);
        }
        c.folding.store(0);
        if (f >= nblocks || bs.ready(f, u).load() != f) return;
    }
}

}  // namespace detail

// Block sums over observations 0..n-1 on up to `nthreads` threads (bs sized
// for at least that many and these pieces, else on one), each block's sums cut into
// pieces formed and added apart: piece u is the doubles cuts[u]..cuts[u+1]-1
// of a block's sums (cuts ascending from 0 to bs.width), and
// piece(thread, j0, nb, u, part) forms them for observations j0..j0+nb-1
// into part (the block's sums, piece u zero on entry; the other pieces it
// neither reads nor writes), on thread number `thread` of the team. The
// pieces go out one at a time, block by block, so that a block is shared
// among threads and the last blocks of a loop leave no thread idle for
// long. fold(total, part, u) adds piece u of a block's sums to the totals
// (zero at the start), for the blocks in order, one at a time; the pieces
// are added independently of each other, each by whichever thread is free.
template <class Piece, class Fold>
void block_sums_in_pieces(int nthreads, int n, BlockSums& bs, std::span<const std::size_t> cuts, Piece piece,
                          Fold fold) {
    const int nblocks = sum_blocks(n);
    const int pieces = static_cast<int>(cuts.size()) - 1;
    std::fill(bs.total.begin(), bs.total.end(), 0.0);
    const int team = static_cast<int>(std::min<long>({nthreads, static_cast<long>(nblocks) * pieces, bs.slots}));
    if (team <= 1 || pieces > bs.pieces) {
        double* part = bs.slot(0);
        for (int b = 0; b < nblocks; ++b) {
            const int j0 = b * kSumBlock;
            for (int u = 0; u < pieces; ++u) {
                std::fill(part + cuts[u], part + cuts[u + 1], 0.0);
                piece(0, j0, std::min(kSumBlock, n - j0), u, part);
            }
            for (int u = 0; u < pieces; ++u) fold(bs.total.data(), static_cast<const double*>(part), u);
        }
        return;
    }
    BlockSums::Control& c = *bs.ctl;
    c.next.store(0, std::memory_order_relaxed);
    for (int u = 0; u < pieces; ++u) {
        c.chains[u].folded.store(0, std::memory_order_relaxed);
        c.chains[u].folding.store(0, std::memory_order_relaxed);
    }
    for (int k = 0; k < bs.slots * bs.pieces; ++k) c.ready[k].store(-1, std::memory_order_relaxed);
    const int items = nblocks * pieces;
    run_team(team, [&](int me) {
        for (;;) {
            const int k = c.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= items) break;
            const int b = k / pieces, u = k % pieces;
            // The piece's place in the slot is free once the block that last
            // held it has had that piece added.
            for (int rounds = 0; c.chains[u].folded.load(std::memory_order_acquire) <= b - bs.slots;)
                wait_step(rounds);
            double* part = bs.slot(b);
            const int j0 = b * kSumBlock;
            std::fill(part + cuts[u], part + cuts[u + 1], 0.0);
            piece(me, j0, std::min(kSumBlock, n - j0), u, part);
            bs.ready(b, u).store(b);
            detail::fold_ready(bs, nblocks, u, fold);
        }
    });
    for (int u = 0; u < pieces; ++u) detail::fold_ready(bs, nblocks, u, fold);
}

// Block sums over observations 0..n-1 on up to `nthreads` threads (bs sized
// for at least that many): block(thread, j0, nb, part) forms the partial
// sums of observations j0..j0+nb-1 into part (zero on entry), on thread
// number `thread` of the team; fold(total, part) adds them to the totals
// (zero at the start), for the blocks in order, one at a time.
template <class Block, class Fold>
void block_sums(int nthreads, int n, BlockSums& bs, Block block, Fold fold) {
    const std::size_t whole[2] = {0, bs.width};
    block_sums_in_pieces(
        nthreads, n, bs, whole, [&](int me, int j0, int nb, int, double* part) { block(me, j0, nb, part); },
        [&](double* total, const double* part, int) { fold(total, part); });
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

// The usual fold of block_sums_in_pieces: piece u of the totals plus that
// of the block's sums.
struct AddPiece {
    std::span<const std::size_t> cuts;
    void operator()(double* total, const double* part, int u) const {
        AddAll{cuts[u + 1] - cuts[u]}(total + cuts[u], part + cuts[u]);
    }
};

}  // namespace torva
