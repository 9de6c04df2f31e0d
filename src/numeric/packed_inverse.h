// Inverse of a packed symmetric matrix from its Cholesky factor (AS 7).
// syminv: covariance family, logdet = sum log U(k,k)^2; a zero or negative
// pivot stores logdet = -1.0, leaves the factor in c and sets nonpositive.
// syminvq: factor-space family, det = prod U(k,k)^2, no pivot test.
// w is a work vector of n reals (also used for the accuracy vector).
// ier: 0 done, 1 n < 1, otherwise the Cholesky status.
#pragma once

namespace torva {

void syminv(const double* a, int n, double* c, double* w, int& nullity, int& ier, double& rmax,
            double& logdet, double eta, bool& nonpositive);
void syminvq(const double* a, int n, double* c, double* w, int& nullity, int& ier, double& rmax,
             double& det, double eta);

}  // namespace torva
