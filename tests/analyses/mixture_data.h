// Small data sets for the analyses tests: groups of observations scattered
// around given centres by a fixed linear congruential sequence, in a State
// with model arrays for G components and a seeded generator.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model_state.h"
#include "support/state_fixture.h"

namespace torva::testing {

inline State mixture_state(int per_group, const std::vector<std::vector<double>>& centres,
                           double spread, int q, int G) {
    const int p = static_cast<int>(centres[0].size());
    const int n = per_group * static_cast<int>(centres.size());
    std::uint32_t state = 12345u;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    // Observation j / p, variable j % p, in order: the sequence is drawn row by row.
    const auto value = [&](int j) {
        const auto& c = centres[static_cast<std::size_t>(j / p / per_group)];
        return c[static_cast<std::size_t>(j % p)] + spread * (uniform() + uniform() + uniform() - 1.5);
    };
    State s = state_of(data_of(n, p, value), G, {.q = q});
    s.rng.randok = 1.0;
    s.rng.iseed[0] = 101;
    s.rng.iseed[1] = 202;
    s.rng.iseed[2] = 303;
    for (int k = 0; k < 3; ++k) s.iseed0[k] = s.rng.iseed[k];
    return s;
}

}  // namespace torva::testing
