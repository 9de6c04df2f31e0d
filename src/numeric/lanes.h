// Eight doubles side by side in a vector (GCC's vector extension): eight
// rows, variables or observations of a kernel at once. Each lane takes the
// same operations in the same order as the plain loop gives its value
// (-ffp-contract=off: no fused multiply-adds), so a lane holds the plain
// loop's number on any vector width. load8/store8 move eight contiguous
// doubles of any alignment.
#pragma once

namespace torva {

typedef double v8 __attribute__((vector_size(64)));

inline v8 load8(const double* a) {
    v8 v;
    __builtin_memcpy(&v, a, sizeof v);
    return v;
}
inline void store8(double* a, v8 v) { __builtin_memcpy(a, &v, sizeof v); }

}  // namespace torva
