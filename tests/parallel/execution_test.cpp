// The thread count of a call travels with it: Execution limits every count
// the call's loops take, on any thread, and nothing is inherited from the
// thread that starts a team's job.
#include "parallel/team.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "parallel/thread_team.h"

namespace torva {
namespace {

int allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(Execution, TheCallsLimitCapsEveryCount) {
    const int most = usable_processors(Execution{});
    EXPECT_LE(most, allowed());
    struct Row {
        int threads;
        int usable;
    };
    const Row rows[] = {{1, 1}, {2, std::min(2, allowed())}, {3, std::min(3, allowed())},
                        {4 * allowed() + 3, usable_processors(Execution{4 * allowed() + 3})}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.threads);
        const Execution ex{r.threads};
        EXPECT_EQ(usable_processors(ex), r.usable);
        EXPECT_LE(usable_processors(ex), allowed());
        EXPECT_EQ(fit_threads(1000000, 4, 20, ex), r.usable);
        EXPECT_EQ(work_threads(1e12, 1 << 20, ex), r.usable);
        EXPECT_EQ(task_threads(1 << 20, ex), r.usable);
        EXPECT_EQ(task_threads(1, ex), 1);
    }
}

// Two threads asking at once for different limits each get their own, and
// a call of a team's job takes the limit its job hands it, not its starter's.
TEST(Execution, EachCallGetsItsOwnLimit) {
    const int big = std::min(4, allowed());
    std::vector<int> one(200, -1), many(200, -1);
    std::thread a([&] {
        for (int& v : one) v = fit_threads(1000000, 4, 20, Execution{1});
    });
    std::thread b([&] {
        for (int& v : many) v = fit_threads(1000000, 4, 20, Execution{big});
    });
    a.join();
    b.join();
    for (int v : one) EXPECT_EQ(v, 1);
    for (int v : many) EXPECT_EQ(v, big);

    std::vector<int> inner(2, -1);
    run_team(2, [&](int t) { inner[static_cast<std::size_t>(t)] = usable_processors(Execution{1}); });
    EXPECT_EQ(inner[0], 1);
    EXPECT_TRUE(inner[1] == 1 || inner[1] == -1);
}

}  // namespace
}  // namespace torva
