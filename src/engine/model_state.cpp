#include "engine/model_state.h"

#include <limits>
#include <new>

#include "engine/storage.h"
#include "engine/tfree.h"

namespace torva {

std::size_t checked_size(std::int64_t n, std::int64_t m) {
    if (n < 0 || m < 0) throw std::bad_alloc();
    if (m != 0 && n > std::numeric_limits<std::int64_t>::max() / 8 / m) throw std::bad_alloc();
    return static_cast<std::size_t>(n * m);
}

void allocate_model(State& s, int G) {
    // The copies of tau and u and the solver's work area serve only the
    // equations of estimated degrees of freedom (t components, options 2 to
    // 4); equations beyond what the solver can address cannot be had.
    const bool estimated_nu = s.irobust >= 2 && s.irobust <= 4;
    const int m = nu_equations(s.irobust, G);
    if (estimated_nu && !solver_takes(m)) throw std::bad_alloc();
    s.G = G;
    const std::size_t pp = s.pp();
    s.t.assign(checked_size(G, 1), 0.0);
    s.xmu.assign(checked_size(G, s.natt), 0.0);
    s.xvar.assign(checked_size(G, static_cast<std::int64_t>(pp)), 0.0);
    if (s.irobust != 0 || s.store_normal_weights)
        assign_filled(s.u, checked_size(s.nind, G), 1.0, s.exec);
    else
        std::vector<double>().swap(s.u);
    s.xuu.resize(checked_size(G, 1), 0.0);
    s.xuuorg.resize(checked_size(G, 1), 0.0);
    s.xuubest.resize(checked_size(G, 1), 0.0);
    s.tfree.wtemp.assign(estimated_nu ? checked_size(s.nind, G) : 0, 0.0);
    s.tfree.utemp.assign(estimated_nu ? checked_size(s.nind, G) : 0, 0.0);
    s.tfree.xuuold.assign(checked_size(G, 1), 0.0);
    s.tfree.wa.assign(estimated_nu ? static_cast<std::size_t>(solver_work_size(m)) : 0, 0.0);
    s.tfree.fvec.assign(estimated_nu ? static_cast<std::size_t>(m) : 0, 0.0);
}

}  // namespace torva
