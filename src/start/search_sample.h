// The start search on a sample of the observations: at large n the starts
// of the library's search are fitted on a fixed number of rows drawn once
// from the data (the final fits always run on all of it).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model_state.h"
#include "numeric/random.h"

namespace torva {

// `m` distinct rows of 0..n-1 in increasing order, each set of m rows equally
// likely (selection sampling), drawn from a stream mixed from base's seeds:
// the same rows for the same seeds, n and m, on any thread count. All rows
// when m >= n.
std::vector<std::int64_t> sample_rows(std::int64_t n, std::int64_t m, const Rng& base);

// A state for searching on `rows` of s: its own copy of those rows, the
// model's form, floors and component rows as s has them (arrays sized for
// the sample; u left empty where s keeps none), the run's generator,
// observer, events and threads. Throws std::bad_alloc when it cannot be had.
State sample_state(const State& s, const std::vector<std::int64_t>& rows);

// The model arrays a search leaves (proportions, means, covariances, nu and
// the best start's nu), copied from one state to another of the same G.
void copy_search_model(const State& from, State& to);

}  // namespace torva
