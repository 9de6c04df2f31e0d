// The results of a final fit told to the run's events as values
// (engine/fit_events.h FitResults): the fitted parameters, factor scores,
// posterior probabilities, implied grouping and weights.
#pragma once

#include <vector>

#include "engine/em.h"
#include "engine/model_state.h"

namespace torva {

// Tells s.events the results of the fit em left in the model arrays, xb, xd
// and w (a replicate's simulation fit, iresamp 1, has no implied grouping);
// no events: nothing is computed.
void tell_results(const State& s, int g, const std::vector<double>& xb,
                   const std::vector<double>& xd, const FitWork& w, int iresamp);

// The final fit of g components: em, then, when its iterations ended, its
// results and twice its log-likelihood in s.twologl (left as it was after an
// early end).
FitResult final_fit(State& s, int g, std::vector<double>& xb, std::vector<double>& xd,
                    const FitOptions& opts);

}  // namespace torva
