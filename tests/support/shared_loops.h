// For a test's lifetime: every fit shares its loops among the threads
// whatever its size (no work threshold), and the thread count of the
// process is restored at the end.
#pragma once

#include <omp.h>

#include "parallel/team.h"

namespace torva::testing {

struct SharedLoops {
    int saved = omp_get_max_threads();
    SharedLoops() { set_work_per_thread(0.0); }
    ~SharedLoops() {
        set_work_per_thread(-1.0);
        omp_set_num_threads(saved);
    }
    SharedLoops(const SharedLoops&) = delete;
    SharedLoops& operator=(const SharedLoops&) = delete;
};

}  // namespace torva::testing
