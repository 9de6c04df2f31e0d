/*
 * Derives the run's largest component count and tries its storage sizes against that count before
 * the arrays are made.
 */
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
    storage_for(std::int64_t{s.nind}, 5 * G + s.natt, sizeof(double));
    const int equations = nu_equations(s.irobust, static_cast<int>(G));
    if (s.irobust >= 2 && s.irobust <= 4 && solver_takes(equations))
        storage_for(solver_work_size(equations), 1, sizeof(double));
}

}  // namespace torva
