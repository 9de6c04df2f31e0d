/*
 * Prepares a State for fitting, from labels or from parameters already in it. Both routes end in
 * updatexuu, fed 0/1 memberships by partition_start and posteriors by parameters_start, unless
 * irobust selects an earlier return.
 */
#include "analyses/stored_start.h"

#include <algorithm>
#include <cstdint>

#include "engine/estep.h"
#include "input/start_readers.h"
#include "numeric/packed_determinant.h"
#include "numeric/status.h"
#include "start/tweights.h"

namespace torva {

void partition_start(State& s, std::span<const int> labels, int g, std::vector<double>& tau,
                     const PartPlaced& placed) {
    readalloc(s, labels, g);
    if (placed) placed(ParameterPart::allocation, 0);
    if (s.irobust == 0) return;
    const std::size_t G = static_cast<std::size_t>(g);
    tau.assign(checked_size(s.nind, g), 0.0);
    // Labels beyond nind are ignored, and rows without a positive label stay all zero. With g = 3,
    // label 2 in row 1 sets tau[4].
    const std::size_t n = std::min(labels.size(), static_cast<std::size_t>(s.nind));
    for (std::size_t j = 0; j < n; ++j)
        if (labels[j] > 0) tau[j * G + static_cast<std::size_t>(labels[j] - 1)] = 1.0;
    tell_notes(s.events, updatexuu(s, s, g, s.xmu, s.xvar, tau));
}

bool parameters_start(State& s, int g, std::vector<double>& tau) {
    if (s.irobust != 4) {
        // Outside option 4, tau is left untouched.
        s.xuu = s.xuuorg;
        return true;
    }
    std::vector<double> xvinv(checked_size(g, static_cast<std::int64_t>(s.pp())), 0.0);
    std::vector<double> xlogdet(checked_size(g, 1), 0.0);
    // Under equal covariance matrices gdet copies row 0 over the others; the
    // fit must still start from the matrices as read.
    const std::vector<double> xvar_read = s.xvar;
    const int ier = static_cast<int>(gdet(s.natt, s.ncov, g, s.xvar, xvinv, xlogdet));
    // Restored before ier is tested, so a failed inversion also leaves the matrices as read.
    s.xvar = xvar_read;
    if (ier != 0) {
        tell_failure(s.events, {Failure::matrix_inversion, ier});
        return false;
    }
    tau.assign(checked_size(s.nind, g), 0.0);
    // Only the memberships are used (the status and log-likelihood are not).
    Posteriors post{tau, {}};
    EstepWork work;
    work.size(s.nind, g, s.natt, s.exec);
    // The E-step reads the inverses and log-determinants that gdet filled, so it must follow it.
    estep_normal(s, s, Inverses{g, xvinv, xlogdet}, post, work);
    tell_notes(s.events, updatexuu(s, s, g, s.xmu, s.xvar, tau));
    return true;
}

}  // namespace torva
