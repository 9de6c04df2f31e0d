// BIC = d ln(n) - 2 log L of the last fit whose results were written, with
// d = g + g p + p + g (p q - q (q - 1) / 2) - 1 and ln(n) in single precision.
// calcbic stores -2 log L in xlltab[r][g] (replicate column r from 0; the row is
// the number of components g itself, so row 0 is unused; the table grows as
// needed and unset places hold 0). Returns the BIC.
#pragma once

#include <vector>

#include "engine/model_state.h"

namespace torva {

long long free_parameters(int g, int p, int q);
double bic(long long d, int n, double twologl);

double calcbic(State& s, int g, int r, std::vector<std::vector<double>>& xlltab);

}  // namespace torva
