// Cholesky factor U (U U' = A) of a packed symmetric n x n matrix, AS 6 in its
// revised form with a relative-accuracy estimate per pivot. A and U distinct;
// the target's work is a vector of n reals. Status: ok, empty_matrix (1) for
// n < 1, not_positive_definite (2) for a matrix not positive semi-definite.
// chola uses the rank factor 0.5 of the covariance family, cholaq 5.0.
#pragma once

#include "numeric/packed.h"
#include "numeric/status.h"

namespace torva {

// What a factorisation hands back beside U: its status, the number of zero
// pivots, and the largest relative-accuracy estimate of a pivot (eta at least).
struct CholeskyResult {
    Status status = Status::ok;
    int nullity = 0;
    double rmax = 0.0;
};

// U into t.out, the accuracy vector into t.work; eta the relative accuracy of A.
CholeskyResult chola(PackedMatrix a, PackedTarget t, double eta);
CholeskyResult cholaq(PackedMatrix a, PackedTarget t, double eta);

}  // namespace torva
