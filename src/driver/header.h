// The report header: the data file, the analysis, the dimensions as typed,
// the covariance structure, the D option and the component family, written
// to the report (unit 22) before the data are read. Nothing is returned.
#pragma once

#include <string>

#include "analyses/settings.h"
#include "engine/model_state.h"

namespace torva {

void prnt(const State& s, int gmin, int imode, const Faopts& faopts, const std::string& infile);

}  // namespace torva
