#include "engine/model_state.h"

#include <limits>
#include <new>

namespace torva {

std::size_t checked_size(std::int64_t n, std::int64_t m) {
    if (n < 0 || m < 0) throw std::bad_alloc();
    if (m != 0 && n > std::numeric_limits<std::int64_t>::max() / 8 / m) throw std::bad_alloc();
    return static_cast<std::size_t>(n * m);
}

void allocate_model(State& s, int G) {
    s.G = G;
    const std::size_t pp = s.pp();
    s.t.assign(checked_size(G, 1), 0.0);
    s.xmu.assign(checked_size(G, s.natt), 0.0);
    s.xvar.assign(checked_size(G, static_cast<std::int64_t>(pp)), 0.0);
    s.u.assign(checked_size(s.nind, G), 1.0);
    s.xuu.resize(checked_size(G, 1), 0.0);
    s.xuuorg.resize(checked_size(G, 1), 0.0);
    s.xuubest.resize(checked_size(G, 1), 0.0);
    // The copies of tau and u are read only by the equations of estimated
    // degrees of freedom (t components, options 2 to 4).
    const bool estimated_nu = s.irobust >= 2 && s.irobust <= 4;
    s.tfree.wtemp.assign(estimated_nu ? checked_size(s.nind, G) : 0, 0.0);
    s.tfree.utemp.assign(estimated_nu ? checked_size(s.nind, G) : 0, 0.0);
    s.tfree.xuuold.assign(checked_size(G, 1), 0.0);
}

}  // namespace torva
