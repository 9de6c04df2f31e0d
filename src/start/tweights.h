// Starting degrees of freedom of t components: the user's values xuuorg under
// options 1 to 3, moment estimates (kurtosis of a t distribution) under
// option 4, each shown on an "XUU=" console note, then "===========" (the
// notes are returned in order; the caller writes them).
// mu (g x p), var (g x p(p+1)/2) and the weights w (n x g, stride g) describe
// the start. An estimate that is not a finite positive number is replaced by
// kNuFallback, with a console note saying so.
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "numeric/status.h"

namespace torva {

// Starting nu used when a moment estimate cannot serve (see tweights.cpp).
constexpr double kNuFallback = 30.0;

[[nodiscard]] std::vector<Note> updatexuu(const Data& data, Model& model, int g, std::span<const double> mu,
                                         std::span<const double> var, std::span<const double> w);
[[nodiscard]] std::vector<Note> tmom(const Data& data, Model& model, int g, std::span<const double> mu,
                                    std::span<const double> var, std::span<const double> w);

}  // namespace torva
