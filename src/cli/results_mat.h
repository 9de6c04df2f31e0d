// results.mat (MAT-file version 5): the numbers of results.json as named
// variables. Per-fit scalars are 1 x F row vectors over the F fits; per-fit
// arrays are 1 x F cell arrays (means g x p, loadings p x q x g, specific
// variances g x p, weights and nu g x 1, trace iterations x 1); chosen_bic and
// chosen_icl are 1-based fit numbers (0: none); `settings` is a struct.
#pragma once

#include <string>
#include <vector>

#include "cli/output_folder.h"
#include "cli/run_record.h"

namespace torva::cli {

// Loads the MAT-file library (once per process); throws CliError naming
// `path` when it cannot be loaded, so that a run can find out before it fits.
void check_results_mat(const std::string& path);

// Writes results.mat for `r` as a staged file of `folder`, read back whole
// before it is accepted (every variable present, the file ending where the
// last one ends). Throws CliError naming results.mat when it cannot be
// written; the temporary file is then removed.
FileDigest write_results_mat(OutputFolder& folder, const RunRecord& r);

// Whether `bytes` are a whole version 5 MAT-file holding the variables
// `names` in that order and nothing after them.
bool mat5_complete(const std::string& bytes, const std::vector<std::string>& names);

}  // namespace torva::cli
