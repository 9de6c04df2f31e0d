// The nearest centres of a block of standardised observations at once, the
// k-means passes' inner work, with the observations side by side in vectors.
#pragma once

#include <cstddef>

namespace torva {

// Observations a step of block_winners takes side by side, and the centres
// it takes at a time (the transposed centres are padded to a whole step).
inline constexpr int kWinnerRows = 16;
inline constexpr int kWinnerCentres = 4;

// The nearest of g centres to each of nb observations: zt holds their
// standardised values by variable (p rows of pitch doubles, observation jj
// in column jj; pitch at least nb rounded up to kWinnerRows), ct the centres
// by variable (p rows of gpad doubles, gpad = g rounded up to
// kWinnerCentres). Each squared distance is summed over the variables in
// order and a later centre wins ties: winner's choice to the last bit.
void block_winners(int g, int p, const double* zt, std::size_t pitch, int nb, const double* ct, std::size_t gpad,
                   int* nearest);

// The rows of a block (nb rows of p, consecutive) by variable into zt (p
// rows of pitch doubles, row r of the block in column r).
void transpose_rows(const double* z, int nb, int p, double* zt, std::size_t pitch);

// z = (x - cmean) / sd, element by element (p values each).
void standardise_row(const double* x, const double* cmean, const double* sd, int p, double* z);

// a = (a n + z) / (n + 1), element by element: the running mean of a
// cluster of n members taking z as its next (p values).
void running_mean(double* a, const double* z, double n, int p);

}  // namespace torva
