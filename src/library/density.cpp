#include "library/density.h"

#include "library/lowrank_path.h"
#include "lowrank/woodbury.h"

namespace torva {

bool mixture_density(const Mixture& m, std::span<const double> x, int n, bool with_posteriors,
                     MixtureDensity& out) {
    lowrank::Density d;
    if (!lowrank::mixture_density(to_lowrank(m), x.data(), n, with_posteriors, 0, d).ok()) return false;
    out.log_density = std::move(d.log_density);
    out.posteriors = std::move(d.posteriors);
    out.log_likelihood = d.log_likelihood;
    return true;
}

}  // namespace torva
