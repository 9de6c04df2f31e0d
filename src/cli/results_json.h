// results.json: the settings, the data summary, every fitted (g, q) with its
// parameters, criteria and start search, the models BIC and ICL choose and,
// for `bootstrap`, the test's figures. Numbers that are not finite are null.
#pragma once

#include <string>

#include "cli/run_record.h"

namespace torva::cli {

// The text of results.json for `r` (ends with a newline).
std::string results_json(const RunRecord& r);

}  // namespace torva::cli
