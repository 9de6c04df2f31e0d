// Starting degrees of freedom of t components: the user's values xuuorg under
// options 1 to 3, moment estimates (kurtosis of a t distribution) under
// option 4, each shown on an "XUU=" console line, then "===========".
// mu (g x p), var (g x p(p+1)/2) and the weights w (n x g) describe the start.
#pragma once

#include <span>

#include "engine/model_state.h"

namespace torva {

void updatexuu(State& s, int g, std::span<const double> mu, std::span<const double> var,
               std::span<const double> w);
void tmom(State& s, int g, std::span<const double> mu, std::span<const double> var,
          std::span<const double> w);

}  // namespace torva
