// Eigenvalues and eigenvectors of a packed symmetric p x p matrix (AS 60):
// tdiag reduces it to tridiagonal form (d diagonal, e sub-diagonal) and leaves
// the transformation in z (p x p, z[j * p + k]); lrvt diagonalises, sorts the
// eigenvalues in descending order (ties keep the lower index) with their unit
// eigenvectors as the columns of z. tdiag fail: 1 when p <= 1; lrvt fail:
// 2 when p <= 1, 1 when an eigenvalue needs more than 30 iterations.
#pragma once

namespace torva {

void tdiag(int p, const double* a, double* d, double* e, double* z, int& fail);
void lrvt(int p, double* d, double* e, double* z, int& fail);

}  // namespace torva
