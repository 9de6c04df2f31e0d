/*
 * Picks the best fit of a run by BIC and by ICL, leaving the comparison itself to choose_fit.
 */
#include "cli/run_record.h"

#include <cmath>

namespace torva::cli {

bool choosable(const FitRecord& f, double criterion) {
    return !f.outcome.skipped && f.outcome.status <= 0 && std::isfinite(criterion) &&
           !f.outcome.posteriors.empty();
}

void choose(RunRecord& r) {
    std::vector<double> bic, icl;
    std::vector<unsigned> flags;
    for (const FitRecord& f : r.fits) {
        // NaN marks a fit that may not be chosen. Leaving it out would shift the later positions,
        // and the result must be an index into r.fits.
        bic.push_back(choosable(f, f.criteria.bic) ? f.criteria.bic : NAN);
        icl.push_back(choosable(f, f.criteria.icl) ? f.criteria.icl : NAN);
        flags.push_back(f.outcome.flags);
    }
    r.chosen_bic = choose_fit(bic, flags, r.options.choose_degenerate);
    r.chosen_icl = choose_fit(icl, flags, r.options.choose_degenerate);
}

}  // namespace torva::cli
