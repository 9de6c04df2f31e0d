// Degrees of freedom of t components from the statistics of a pass: the
// equations of the dense path's update (one per component, or one common
// equation), whose sums over observations sum_j tau_ji (log u_ji - u_ji)
// and sum_j tau_ji are the statistics tlog and tau_sum; solved by MINPACK's
// hybrd1 from the pass's nu, an answer that is no root replaced by the root
// found by bisection, as the dense update does.
#pragma once

#include <vector>

#include "lowrank/lowrank_model.h"

namespace torva::lowrank {

// nu (g, the pass's values on entry) after the update under option
// `option` (per_component, common or moments; fixed leaves it): tau_sum and
// tlog of the pass, p variables.
void update_nu(Nu option, int p, const std::vector<double>& tau_sum, const std::vector<double>& tlog,
               std::vector<double>& nu);

}  // namespace torva::lowrank
