// What the library's two paths share of a fit's bookkeeping: the floors of
// the specific variances and the flags of a completed fit.
#pragma once

#include <vector>

#include "engine/model_state.h"
#include "torva/torva.h"

namespace torva {

// The floors of the specific variances: share times each variable's variance
// (divisor n); a constant variable's floor is share times the mean variance
// of the others, or share itself when no variable varies. is_varying (p)
// says which variables vary.
std::vector<double> specific_floors(const Data& d, double share, std::vector<bool>& is_varying);

// The same floors from the p variances (empty without variances or a
// positive share).
std::vector<double> floors_of(double share, const std::vector<double>& variances);

// Standardises d's values in place (each column to mean 0 and variance 1)
// and gives the centre and scale of each column; RequestError naming the
// first column without positive variance.
void standardise_run(Data& d, std::vector<double>& centre, std::vector<double>& scale);

// The flags of a completed fit of n observations (floors empty: no floor).
unsigned fit_flags(const FitOutcome& f, int n, const std::vector<double>& floors, const std::vector<bool>& varying);

}  // namespace torva
