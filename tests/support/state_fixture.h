// Test states built from what they hold: the data (n observations of p
// variables, observation-major, ldx values stored per observation) and a
// model of G component rows of a given form, its arrays sized as the run
// sizes them.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "engine/model_state.h"

namespace torva::testing {

// n x p data; x holds n * ldx values (ldx p unless given).
inline Data data_of(int n, int p, std::vector<double> x, int ldx = 0) {
    Data d;
    d.nind = n;
    d.natt = p;
    d.ldx = ldx > 0 ? ldx : p;
    d.x = std::move(x);
    d.x.resize(static_cast<std::size_t>(n) * d.ldx, 0.0);
    return d;
}

// n x p data whose value at flat position j (of n * ldx) is value(j).
inline Data data_of(int n, int p, const std::function<double(int)>& value, int ldx = 0) {
    Data d = data_of(n, p, std::vector<double>{}, ldx);
    for (std::size_t j = 0; j < d.x.size(); ++j) d.x[j] = value(static_cast<int>(j));
    return d;
}

// The form of a model: covariance option, component family, factors.
struct Form {
    int ncov = 2;
    int irobust = 0;
    int q = 1;
};

// A state over d with G component rows of the given form (allocate_model).
inline State state_of(Data d, int G, Form form = {}) {
    State s;
    static_cast<Data&>(s) = std::move(d);
    s.ncov = form.ncov;
    s.irobust = form.irobust;
    s.nattq = form.q;
    allocate_model(s, G);
    return s;
}

}  // namespace torva::testing
