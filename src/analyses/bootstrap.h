// Parametric bootstrap of -2 log Lambda for g versus g + 1 components: the
// original pair of fits and nboot replicates on samples simulated from the
// fitted g-component model, the information-criterion lines and the unsorted
// and sorted statistics appended to the bootstrap file.
#pragma once

#include "driver/run_settings.h"
#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

void bootstrap(State& s, Settings& st, FreeReader& data);

}  // namespace torva
