/*
 * Reads the address-space limit once and lowers two process-wide defaults, malloc's arena count
 * and the stack size of threads created later.
 */
#include "cli/process_limits.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

namespace torva::cli {

void fit_to_address_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
#ifdef M_ARENA_MAX
    constexpr rlim_t kPerArena = rlim_t{256} << 20;
    const rlim_t arenas = std::max<rlim_t>(1, limit.rlim_cur / kPerArena);
    if (arenas < 1024) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#endif
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    std::size_t stack = 0;
    if (::pthread_attr_getstacksize(&attr, &stack) == 0) {
        // A limit of 512 MB gives 2 arenas and 512 / 128 = 4 MB of stack; the default is changed
        // only when that makes it smaller.
        const std::size_t want = std::clamp<std::size_t>(limit.rlim_cur / 128, std::size_t{1} << 20, std::size_t{8} << 20);
        if (want < stack && ::pthread_attr_setstacksize(&attr, want) == 0) ::pthread_setattr_default_np(&attr);
    }
    ::pthread_attr_destroy(&attr);
}

}  // namespace torva::cli
