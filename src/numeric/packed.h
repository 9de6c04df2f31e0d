// Packed storage of symmetric matrices: the lower triangle by rows.
#pragma once

#include <cstddef>

namespace torva {

// Packed position of element (r, c) of a symmetric matrix stored as its lower
// triangle by rows. All indices in the code are 0-based (observation j,
// component i, variable k, factor l all start at 0), so the diagonal element k
// sits at ic(k, k) = k(k+3)/2 and an m x m matrix takes m(m+1)/2 places.
inline std::size_t ic(int r, int c) {
    const std::size_t h = static_cast<std::size_t>(r > c ? r : c);
    const std::size_t l = static_cast<std::size_t>(r > c ? c : r);
    return h * (h + 1) / 2 + l;
}

inline std::size_t packed_size(int m) {
    return static_cast<std::size_t>(m) * (static_cast<std::size_t>(m) + 1) / 2;
}

// A packed symmetric n x n matrix that a routine reads (a: n(n+1)/2 reals).
struct PackedMatrix {
    const double* a = nullptr;
    int n = 0;
};

// Where a routine on a packed matrix writes: its packed result (n(n+1)/2
// reals, distinct from the input) and a work vector (its length is the
// routine's).
struct PackedTarget {
    double* out = nullptr;
    double* work = nullptr;
};

}  // namespace torva
