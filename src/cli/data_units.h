// The parameters of a model fitted to standardised data, x' = (x - c) / s, in
// the data's own units: means c + s mu, loadings diag(s) B, specific
// variances s^2 D. Proportions and degrees of freedom do not change.
#pragma once

#include "torva/torva.h"

namespace torva::cli {

// m in data units, from m.centre and m.scale; m itself when both are empty.
// The result has empty centre and scale. Throws CliError when their sizes are not p.
Mixture to_data_units(const Mixture& m);

}  // namespace torva::cli
