// results.mat (MAT-file version 5): the numbers of results.json as named
// variables. Per-fit scalars are 1 x F row vectors over the F fits; per-fit
// arrays are 1 x F cell arrays (means g x p, loadings p x q x g, specific
// variances g x p, weights and nu g x 1, trace iterations x 1); chosen_bic and
// chosen_icl are 1-based fit numbers (0: none); `settings` is a struct.
#pragma once

#include <string>

#include "cli/run_record.h"

namespace torva::cli {

// Loads the MAT-file library (once per process); throws CliError naming
// `path` when it cannot be loaded, so that a run can find out before it fits.
void check_results_mat(const std::string& path);

// Writes results.mat for `r` to `path` (through a temporary file). Throws
// CliError naming the file when it cannot be written.
void write_results_mat(const std::string& path, const RunRecord& r);

}  // namespace torva::cli
