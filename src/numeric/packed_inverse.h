// Inverse of a packed symmetric matrix from its Cholesky factor (AS 7).
// syminv: covariance family, logdet = sum log U(k,k)^2; a zero or negative
// pivot gives logdet = -1.0, leaves the factor in the target and sets
// nonpositive. syminvq: factor-space family, det = prod U(k,k)^2, no pivot
// test. The target's work is a vector of n reals (also the accuracy vector).
// Status: ok, empty_matrix (1) for n < 1, otherwise the Cholesky status.
#pragma once

#include "numeric/packed.h"
#include "numeric/packed_cholesky.h"
#include "numeric/status.h"

namespace torva {

// What an inversion hands back beside the inverse: the factorisation's
// status, nullity and accuracy, and the determinant (set once the
// factorisation succeeded).
struct InverseResult {
    Status status = Status::ok;
    int nullity = 0;
    double rmax = 0.0;
    double logdet = 0.0;       // syminv: log|A|, or -1.0 after a non-positive pivot
    double det = 0.0;          // syminvq: |A|
    bool nonpositive = false;  // syminv: a zero or negative pivot stopped it
};

// The inverse into t.out; eta the relative accuracy of A.
InverseResult syminv(PackedMatrix a, PackedTarget t, double eta);
InverseResult syminvq(PackedMatrix a, PackedTarget t, double eta);

}  // namespace torva
