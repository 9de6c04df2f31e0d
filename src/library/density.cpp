#include "library/density.h"

#include "library/lowrank_path.h"
#include "library/validate.h"
#include "lowrank/woodbury.h"

namespace torva {

bool mixture_density(const Mixture& m, std::span<const double> x, int n, bool with_posteriors,
                     MixtureDensity& out) {
    // B B' has rank p at most: with more factors than variables, the same
    // density from the p x p factor of B B' (no q x q matrix, O(q^3)).
    if (m.q > m.p) {
        Mixture reduced = m;
        reduced.loadings = loadings_for_sigma(m, reduced.q);
        return mixture_density(reduced, x, n, with_posteriors, out);
    }
    lowrank::Density d;
    if (!lowrank::mixture_density(to_lowrank(m), x.data(), n, with_posteriors, 0, d).ok()) return false;
    out.log_density = std::move(d.log_density);
    out.posteriors = std::move(d.posteriors);
    out.log_likelihood = d.log_likelihood;
    return true;
}

}  // namespace torva
