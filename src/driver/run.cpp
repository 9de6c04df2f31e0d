#include "driver/run.h"

namespace torva {

int run_program(FreeReader&) { return 0; }

}  // namespace torva
