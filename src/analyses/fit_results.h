// The results of a final fit: the fitted parameters to the result script;
// factor scores, posterior probabilities, implied grouping and weights to the
// report.
#pragma once

#include <vector>

#include "engine/em.h"
#include "engine/model_state.h"

namespace torva {

// Writes the results of the fit em left in the model arrays, xb, xd and w
// (a replicate's simulation fit, iresamp 1, leaves out the implied grouping).
void write_results(const State& s, int g, const std::vector<double>& xb,
                   const std::vector<double>& xd, const FitWork& w, int iresamp);

// The final fit of g components: em, then, when its iterations ended, its
// results and twice its log-likelihood in s.twologl (left as it was after an
// early end).
FitResult final_fit(State& s, int g, std::vector<double>& xb, std::vector<double>& xd,
                    const FitOptions& opts);

}  // namespace torva
