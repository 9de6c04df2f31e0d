#include "dialogue/dialogue.h"

namespace torva {

void setup(State&, Settings&, FreeReader&) {}

}  // namespace torva
