// The fit driver: the final fit for g = gmax from a stored start, or, with
// automatic starts, a start search and a final fit for every g from gmin to
// gmax; in a bootstrap replicate (iresamp 1) a simulated sample into xsamp;
// then one model-file block for gmax components. A g for which the search
// accepts no start gets a console and report line instead of its final fit
// (and, for gmax, no sample); twologl is 0 after a gmax fit that wrote no results.
#pragma once

#include <array>
#include <vector>

#include "analyses/settings.h"
#include "engine/model_state.h"

namespace torva {

void main(State& s, int gmin, int gmax, const std::array<int, 2>& itmax,
          const std::array<double, 2>& tol, int imode, double istart, int nrand, int nkmean,
          const Faopts& faopts, double psub, std::vector<double>& xsamp, int iresamp);

// Appends the model-file block for g components.
void write_model_block(const State& s, int g, const std::vector<double>& xb,
                       const std::vector<double>& xd);

}  // namespace torva
