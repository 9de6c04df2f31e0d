// Inverse and determinant of the packed matrices of the engine.
// gdet: every p x p component covariance matrix in xvar rows 0..g-1 into
// xvinv (g x p(p+1)/2) and xlogdet (g); under ncov 1 only row 0 is inverted
// and copied to every row of xvinv, xlogdet and xvar. ier 0, or the failing code
// (2 not positive semi-definite, 5 singular; Failure::matrix_inversion).
// gdetq: packed q x q matrix a into its inverse c and determinant det; ier 2
// for a negative diagonal, 5 for a zero determinant; nullity receives the
// nullity of a matrix the inversion went through (0 otherwise), which the
// caller notes ("NULL=") when it is not 0.
#pragma once

#include <span>


namespace torva {

void gdet(int p, int ncov, int g, std::span<double> xvar, std::span<double> xvinv,
          std::span<double> xlogdet, int& ier);
void gdet1(int p, int g, std::span<double> xvar, std::span<double> xvinv, std::span<double> xlogdet,
           int& ier);
void gdet2(int p, int g, std::span<const double> xvar, std::span<double> xvinv,
           std::span<double> xlogdet, int& ier);

// work: at least 2q reals.
void gdetq(const double* a, int q, double* c, double& det, int& ier, double* work, int& nullity);

}  // namespace torva
