// The stored starts of `fit --start partition FILE` and `--start parameters
// FILE`: numbers separated by blanks, commas or line ends, in any number of
// lines. A partition is n labels in 1..g; parameters are, for each component,
// its p means and the rows of the lower triangle of its covariance matrix,
// then the g mixing proportions (the layout the dialogue reads after the data).
#pragma once

#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva::cli {

// n labels in 1..g from `path`. Throws CliError naming the file, line and
// value of a label that is not a whole number or is outside 1..g, or the
// count found when it is not n.
std::vector<int> read_partition(const std::string& path, int n, int g);

// The stored parameters of g components of p variables from `path`; the
// covariance matrices come back whole (both triangles). Throws CliError as
// read_partition does for values that are not finite numbers or a count that
// is not g (p + p(p+1)/2) + g.
StoredParameters read_parameters(const std::string& path, int g, int p);

}  // namespace torva::cli
