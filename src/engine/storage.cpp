/*
 * Splits the whole pages of a range into 2 MiB pieces, which the threads claim from a shared
 * counter and ask the kernel to fault in.
 */
#include "engine/storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "parallel/team.h"
#include "parallel/thread_team.h"

namespace torva {
namespace {

// Bytes of pages one request touches.
constexpr std::size_t kTouchPiece = std::size_t{2} << 20;

}  // namespace

int touch_threads(std::size_t bytes, const Execution& ex) {
    // The cap of 2^20 pieces keeps the narrowing to int in range.
    return task_threads(static_cast<int>(std::min<std::size_t>(bytes / kTouchPiece, 1 << 20)), ex);
}

void touch_pages(void* p, std::size_t bytes, int team) {
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    // Rounded inward, as madvise needs an aligned start: with 4096-byte pages, a = 4100 and bytes
    // = 10000 give [8192, 12288).
    const std::uintptr_t begin = (a + page - 1) / page * page;
    const std::uintptr_t end = (a + bytes) / page * page;
    // Without a whole page, end can lie below begin, and the unsigned difference below would wrap.
    if (end <= begin) return;
    const std::size_t pieces = (end - begin + kTouchPiece - 1) / kTouchPiece;
    std::atomic<std::size_t> next{0};
    run_team(std::max(1, team), [&](int) {
        // Relaxed order is enough, since the counter only hands out distinct indices.
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const std::uintptr_t from = begin + k * kTouchPiece;
            const std::uintptr_t to = std::min(end, from + kTouchPiece);
            // A system without the request leaves the pages to the first write.
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        }
    });
#else
    (void)p;
    (void)bytes;
    (void)team;
#endif
}

}  // namespace torva
