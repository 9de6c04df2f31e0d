// One whole run: self-test, dialogue on `console`, data, starting values and
// the chosen analysis; every unit is flushed before it returns. Returns the
// exit status: 0 done, 1 storage could not be had, 2 unreadable input, an
// output file that cannot be created, or an answer the run cannot go on with.
#pragma once

#include "textio/freeform_reader.h"

namespace torva {

int run_program(FreeReader& console);

}  // namespace torva
