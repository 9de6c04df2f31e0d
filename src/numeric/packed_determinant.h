// Inverse and determinant of the packed matrices of the engine.
// gdet: every p x p component covariance matrix in xvar rows 0..g-1 into
// xvinv (g x p(p+1)/2) and xlogdet (g); under ncov 1 only row 0 is inverted
// and copied to every row of xvinv, xlogdet and xvar. Returns ok, or the
// failing code (not_positive_definite 2, singular 5; Failure::matrix_inversion).
// gdetq: packed q x q matrix a into its inverse and determinant; status
// not_positive_definite (2) for a negative diagonal, singular (5) for a
// zero determinant; nullity is that of the matrix the inversion went
// through (0 when the factorisation failed), which the caller notes
// ("NULL=") when it is not 0.
#pragma once

#include <span>

#include "numeric/packed.h"
#include "numeric/packed_inverse.h"
#include "numeric/status.h"

namespace torva {

Status gdet(int p, int ncov, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet);
Status gdet1(int p, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet);
Status gdet2(int p, int g, std::span<const double> xvar, std::span<double> xvinv, std::span<double> xlogdet);

// The inverse into t.out; t.work: at least 2q reals. The result's det, its
// status and nullity as above (rmax, logdet and nonpositive unused).
InverseResult gdetq(PackedMatrix a, PackedTarget t);

}  // namespace torva
