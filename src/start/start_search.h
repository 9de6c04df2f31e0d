// Automatic start search for g components (called `auto` in the report's
// vocabulary; auto is a C++ keyword): nrand random starts, then nkmean
// k-means starts, each run through a short EM fit; the start with the highest
// log-likelihood and no error is left in the model arrays, in xb, xd and in
// xuubest. Returns true when some start was accepted.
#pragma once

#include <span>
#include <vector>

#include "driver/run_settings.h"
#include "engine/model_state.h"

namespace torva {

bool auto_search(State& s, int g, int itmax, int nrand, int nkmean, double tol, double psub,
                 const Faopts& faopts, std::vector<double>& xb, std::vector<double>& xd,
                 int iresamp);

}  // namespace torva
