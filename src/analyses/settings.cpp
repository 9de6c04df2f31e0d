#include "analyses/settings.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace torva {

int component_rows(const Settings& st) {
    const std::int64_t g = st.imode == 3 ? std::int64_t{st.gmax} : std::int64_t{st.gmin} + 1;
    return static_cast<int>(std::clamp<std::int64_t>(g, 1, std::numeric_limits<int>::max()));
}

}  // namespace torva
