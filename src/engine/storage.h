// Large arrays filled with one value, the pages under them touched first on
// the team's threads: the page faults of a new allocation (the system's
// clearing of every page) are taken side by side, and only the fill itself,
// at the speed of memory, on the calling thread.
#pragma once

#include <cstddef>
#include <vector>

#include "parallel/team.h"

namespace torva {

// Arrays of at least this many bytes have their pages touched side by side.
constexpr std::size_t kTouchFrom = std::size_t{8} << 20;

// Makes the pages of [p, p + bytes) present and writable, on up to `team`
// threads (a request to the system; nothing where it is not offered). The
// values stored there are not changed.
void touch_pages(void* p, std::size_t bytes, int team);

// Threads for touching `bytes` of new pages under ex: 1 within a team's job.
int touch_threads(std::size_t bytes, const Execution& ex);

// v.assign(count, value), where storage that must be new for it (count
// beyond the capacity) of kTouchFrom bytes or more is allocated first, the
// old storage given back before, and its pages touched side by side (on
// the threads ex allows).
template <class T>
void assign_filled(std::vector<T>& v, std::size_t count, T value, const Execution& ex) {
    if (count > v.capacity() && count >= kTouchFrom / sizeof(T)) {
        std::vector<T>().swap(v);
        v.reserve(count);
        touch_pages(v.data(), count * sizeof(T), touch_threads(count * sizeof(T), ex));
    }
    v.assign(count, value);
}

}  // namespace torva
