#include "engine/em.h"

#include <limits>

namespace torva {

void em(State&, int, double& loglik, double, int, int, const Faopts&, std::vector<double>&, std::vector<double>&, double, double, int& ier, int) { loglik = std::numeric_limits<double>::quiet_NaN(); ier = 0; }
int xit(int, int, double, std::span<const double>) { return 1; }

}  // namespace torva
