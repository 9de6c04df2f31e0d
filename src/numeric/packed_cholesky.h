// Cholesky factor U (U U' = A) of a packed symmetric n x n matrix, AS 6 in its
// revised form with a relative-accuracy estimate per pivot. A and U distinct;
// r is a work vector of n reals. ier: 0 done, 1 n < 1, 2 not positive semi-definite.
// chola uses the rank factor 0.5 of the covariance family, cholaq 5.0.
#pragma once

namespace torva {

void chola(const double* a, int n, double* u, int& nullity, int& ier, double& rmax, double* r,
           double eta);
void cholaq(const double* a, int n, double* u, int& nullity, int& ier, double& rmax, double* r,
            double eta);

}  // namespace torva
