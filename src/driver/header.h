// The report header: the data file, the analysis, the dimensions as typed,
// the covariance structure, the D option and the component family.
#pragma once

#include "driver/run_settings.h"
#include "engine/model_state.h"

namespace torva {

void prnt(const State& s, int gmin, int imode, const Faopts& faopts, const std::string& infile);

}  // namespace torva
