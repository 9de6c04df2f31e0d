// The dialogue: banner, the questions in their fixed order with the five
// validated answers asked again, the output files opened on units 22, 23 and
// 24. Fills the settings, the dimensions and switches of the state, the
// column list sub, the user's degrees of freedom xuuorg and the seeds.
#pragma once

#include "driver/run_settings.h"
#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

void setup(State& s, Settings& st, FreeReader& in);

}  // namespace torva
