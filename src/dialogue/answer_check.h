// Answers the dialogue takes as typed but the run cannot go on with: counts
// below 1, column numbers outside the file, a transpose answer other than 0
// or 1, a negative number of replications, an unknown degrees-of-freedom
// option, and stored starts the chosen analysis cannot use. Returns the line
// naming the first such answer and what is accepted, or "" when all are usable.
#pragma once

#include <string>

#include "analyses/settings.h"
#include "engine/model_state.h"

namespace torva {

// `tdist`: t components were chosen (the degrees-of-freedom option was asked).
std::string answer_problem(const State& s, const Settings& st, bool tdist);

}  // namespace torva
