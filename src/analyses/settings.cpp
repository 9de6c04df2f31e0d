#include "analyses/settings.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/tfree.h"
#include "input/data_reader.h"

namespace torva {

int component_rows(const Settings& st) {
    // gmin + 1 is formed in 64 bits, so a gmin at the int maximum is clamped to that maximum
    // instead of overflowing; zero or negative counts become 1.
    const std::int64_t g = st.imode == 3 ? std::int64_t{st.gmax} : std::int64_t{st.gmin} + 1;
    return static_cast<int>(std::clamp<std::int64_t>(g, 1, std::numeric_limits<int>::max()));
}

void check_run_storage(const State& s, const Settings& st) {
    const std::int64_t G = component_rows(st);
    storage_for(G, static_cast<std::int64_t>(s.pp()) + s.natt + 6, sizeof(double));
    // Per observation: u (none for normal components that store no
    // weights) and the nu update's copies of tau and u, a fit's tau (and
    // distances), and a copy of the data unless the run reads it in place.
    const bool t = s.irobust != 0;
    const bool estimated = s.irobust >= 2 && s.irobust <= 4;
    const std::int64_t per = (t || s.store_normal_weights ? G : 0) + (estimated ? 2 * G : 0) + (t ? 2 * G : G) +
                             (s.view != nullptr ? 0 : s.natt);
    storage_for(std::int64_t{s.nind}, per, sizeof(double));
    const int equations = nu_equations(s.irobust, static_cast<int>(G));
    if (s.irobust >= 2 && s.irobust <= 4 && solver_takes(equations))
        storage_for(solver_work_size(equations), 1, sizeof(double));
}

}  // namespace torva
