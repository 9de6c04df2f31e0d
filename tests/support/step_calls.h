// The E-step and M-step as a fit chains them (em): the E-step's status code
// goes into ier when it has one (the code before is kept otherwise) and its
// log-likelihood into ll when it ran (true then); the M-step's status code
// replaces ier. The steps' own statuses are asserted in estep_test.cpp and
// mstep_test.cpp.
#pragma once

#include <span>

#include "engine/estep.h"
#include "engine/mstep.h"

namespace torva::testing {

inline bool estep_as_fit(const Data& d, Model& m, int g, std::span<const double> xvinv,
                         std::span<const double> xlogdet, std::span<double> tau, std::span<double> xmahal,
                         double& ll, int& ier, EstepWork* work = nullptr) {
    Posteriors out{tau, xmahal, ll};
    const Inverses in{g, xvinv, xlogdet};
    const Status st = work ? estep(d, m, in, out, *work) : estep(d, m, in, out);
    if (st != Status::ok) ier = static_cast<int>(st);
    if (st == Status::not_positive_definite) return false;
    ll = out.loglik;
    return true;
}

inline void mstep_as_fit(const Data& d, Model& m, int g, std::span<const double> tau,
                         std::span<const double> xmahal, int& ier, std::span<double> a, std::span<double> b,
                         MstepWork* work = nullptr) {
    const MstepInput in{g, tau, xmahal};
    ier = static_cast<int>(work ? mstep(d, m, in, a, b, *work) : mstep(d, m, in, a, b));
}

}  // namespace torva::testing
