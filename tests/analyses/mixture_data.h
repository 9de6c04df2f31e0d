// Small data sets for the analyses tests: groups of observations scattered
// around given centres by a fixed linear congruential sequence, in a State
// with model arrays for G components and a seeded generator.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model_state.h"

namespace torva::testing {

inline State mixture_state(int per_group, const std::vector<std::vector<double>>& centres,
                           double spread, int q, int G) {
    State s;
    const int p = static_cast<int>(centres[0].size());
    s.nind = per_group * static_cast<int>(centres.size());
    s.natt = p;
    s.ldx = p;
    s.nattq = q;
    s.ncov = 2;
    s.x.resize(static_cast<std::size_t>(s.nind) * p);
    std::uint32_t state = 12345u;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    for (int j = 0; j < s.nind; ++j) {
        const auto& c = centres[static_cast<std::size_t>(j / per_group)];
        for (int k = 0; k < p; ++k)
            s.X(j, k) = c[static_cast<std::size_t>(k)] + spread * (uniform() + uniform() + uniform() - 1.5);
    }
    allocate_model(s, G);
    s.rng.randok = 1.0;
    s.rng.iseed[0] = 101;
    s.rng.iseed[1] = 202;
    s.rng.iseed[2] = 303;
    for (int k = 0; k < 3; ++k) s.iseed0[k] = s.rng.iseed[k];
    return s;
}

}  // namespace torva::testing
