#include "driver/header.h"

namespace torva {

void prnt(const State&, int, int, const Faopts&, const std::string&) {}

}  // namespace torva
