// Switches of the factor-analyser set-up and steps, as the dialogue answers them.
#pragma once

#include <array>

namespace torva {

// (0) 1: the EM driver runs the initial factor setup; (1) 1: one D common to
// all components; (2) loadings initialisation, 0 eigen-based, 1 random.
using Faopts = std::array<int, 3>;

}  // namespace torva
