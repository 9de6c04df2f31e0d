#include "start/start_search.h"

namespace torva {

bool auto_search(State&, int, int, int, int, double, double, const Faopts&, std::vector<double>&, std::vector<double>&, int) { return false; }

}  // namespace torva
