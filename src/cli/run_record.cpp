/*
 * Scans the fits once and keeps, separately for BIC and ICL, the index of the smallest value among
 * those that choosable accepts.
 */
#include "cli/run_record.h"

#include <cmath>

namespace torva::cli {

bool choosable(const FitRecord& f, double criterion) {
    return !f.outcome.skipped && f.outcome.status <= 0 && std::isfinite(criterion) &&
           !f.outcome.posteriors.empty();
}

void choose(RunRecord& r) {
    r.chosen_bic = r.chosen_icl = -1;
    for (int i = 0; i < static_cast<int>(r.fits.size()); ++i) {
        const FitRecord& f = r.fits[i];
        // The test for -1 comes first, so fits is not indexed with it. BICs of 210, 205 and 205
        // choose index 1.
        if (choosable(f, f.criteria.bic) &&
            (r.chosen_bic < 0 || f.criteria.bic < r.fits[r.chosen_bic].criteria.bic))
            r.chosen_bic = i;
        if (choosable(f, f.criteria.icl) &&
            (r.chosen_icl < 0 || f.criteria.icl < r.fits[r.chosen_icl].criteria.icl))
            r.chosen_icl = i;
    }
}

}  // namespace torva::cli
