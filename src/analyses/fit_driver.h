// The fit driver, fit_range: the final fit for g = gmax from a stored start,
// or, with automatic starts, a start search and a final fit for every g from
// gmin to gmax; in a bootstrap replicate (iresamp 1) a simulated sample into xsamp;
// then one model-file block for gmax components; each told to s.events. A g
// for which the search accepts no start is told skipped instead of its final
// fit (and, for gmax, gets no sample); twologl is 0 after a gmax fit that wrote no results.
#pragma once

#include <array>
#include <vector>

#include "analyses/settings.h"
#include "engine/em.h"
#include "engine/model_state.h"
#include "start/start_search.h"

namespace torva {

void fit_range(State& s, const Settings& st, int gmin, int gmax, std::vector<double>& xsamp,
               int iresamp);

// What fit_range(s, st, g, g, xsamp, iresamp) does after the start search,
// for a search prepared with prepare_search and run with run_searches: its
// lines, the final fit, the sample (iresamp 1) and the model-file block.
// Returns false when the search accepted no start (the final fit skipped).
bool fit_prepared(State& s, const Settings& st, int g, PreparedSearch& ps,
                  std::vector<double>& xsamp, int iresamp);

// The options of a final fit under the settings (fsflag 1.0 derives the
// starting loadings from the covariance matrices, 0.0 keeps those given).
FitOptions final_options(const Settings& st, double fsflag, int iresamp);

// Tells s.events the model-file block for g components (the model arrays'
// means and proportions, xb and xd).
void tell_model_block(const State& s, int g, const std::vector<double>& xb, const std::vector<double>& xd);

}  // namespace torva
