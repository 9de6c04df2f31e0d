// Stored starting values and the degrees of freedom they give t components:
// a partition (labels 1..g) converted into proportions, means and covariances,
// or parameters already in the model arrays. Used by the run, the bootstrap
// and the library alike.
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "input/start_readers.h"

namespace torva {

// Converts a checked partition into the starting model of g components and,
// for t components, sets the starting degrees of freedom from its 0/1
// memberships (tau receives them, n x g). The conversion is told to placed
// (ParameterPart::allocation) before the degrees of freedom are set.
void partition_start(State& s, std::span<const int> labels, int g, std::vector<double>& tau,
                     const PartPlaced& placed);

// Starting degrees of freedom from the stored parameters in the model arrays:
// options 1 to 3 take the user's values; option 4 takes moment estimates
// weighted by the posterior probabilities of the stored parameters under
// normal components (tau receives them, n x g). Returns false, after the
// inversion's lines, when the stored covariance matrices cannot be inverted.
bool parameters_start(State& s, int g, std::vector<double>& tau);

}  // namespace torva
