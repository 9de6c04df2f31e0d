#include "analyses/bootstrap.h"

namespace torva {

void bootstrap(State&, Settings&, FreeReader&) {}

}  // namespace torva
