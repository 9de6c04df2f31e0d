// Jobs started within a job: the team's idle threads join them, every item
// is handed out once, the calls of one job run with distinct numbers, an
// exception of a joined call reaches the thread that started the job only
// after every call taken has returned, and with no thread idle the calls run
// on the calling thread. Idle team threads stop using the processor once
// their bounded wait is over.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/thread_team.h"

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;

// A bound on waiting for a thread the system may run late.
constexpr auto kPatience = std::chrono::seconds(20);

// A job of `items` items for `team` calls: counts the items each call takes
// and checks that no two calls running at once share a number.
struct CountingJob {
    int team, items;
    std::atomic<int> next{0};
    std::vector<std::atomic<int>> taken, running;
    std::atomic<int> clashes{0};
    std::atomic<bool> other_thread{false};
    std::thread::id caller = std::this_thread::get_id();

    CountingJob(int team_, int items_) : team(team_), items(items_), taken(items_), running(team_) {}
    void operator()(int t) {
        if (running[t].exchange(1) != 0) clashes.fetch_add(1);
        if (std::this_thread::get_id() != caller) other_thread = true;
        for (int k; (k = next.fetch_add(1)) < items;) taken[k].fetch_add(1);
        running[t].store(0);
    }
    bool each_once() const {
        for (const std::atomic<int>& k : taken)
            if (k.load() != 1) return false;
        return clashes.load() == 0;
    }
};

// Runs `attempt` on call 0 of a team of four whose other calls return at
// once, until it reports that an idle thread joined (or patience runs out).
template <class Attempt>
bool joined_within_a_job(Attempt attempt) {
    bool joined = false;
    run_team(4, [&](int t) {
        if (t != 0) return;
        for (const auto until = Clock::now() + kPatience; !joined && Clock::now() < until;) {
            joined = attempt();
            if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return joined;
}

TEST(NestedTeam, IdleThreadsJoinAJobStartedWithinAJob) {
    bool all_once = true;
    EXPECT_TRUE(joined_within_a_job([&] {
        CountingJob job(4, 2000);
        run_team(4, [&](int t) {
            job(t);
            // Call 0 hands out its items slowly, so that a joiner can help.
            if (t == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        all_once = all_once && job.each_once();
        return job.other_thread.load();
    }));
    EXPECT_TRUE(all_once);
}

// Call 0 throws, or a joined call throws; either way the job's starter sees
// the exception only after the joined call has returned (it writes to the
// starter's frame last, which the sanitizer build would catch).
TEST(NestedTeam, ExceptionsOfNestedCallsComeBackAfterTheCallsTaken) {
    struct Case {
        const char* title;
        bool joined_throws;
        const char* message;
    } cases[] = {{"call 0 throws", false, "call 0 failed"}, {"a joined call throws", true, "joined call failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string seen;
        bool finished_first = true;
        EXPECT_TRUE(joined_within_a_job([&] {
            std::atomic<bool> joined{false};
            std::vector<std::atomic<int>> started(4), ended(4);
            try {
                run_team(4, [&](int t) {
                    if (t == 0) {
                        const auto until = Clock::now() + std::chrono::milliseconds(5);
                        while (!joined && Clock::now() < until) std::this_thread::yield();
                        if (!c.joined_throws && joined) throw std::runtime_error(c.message);
                        return;
                    }
                    started[t] = 1;
                    joined = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ended[t] = 1;
                    if (c.joined_throws) throw std::runtime_error(c.message);
                });
            } catch (const std::runtime_error& e) {
                seen = e.what();
                for (int t = 1; t < 4; ++t) finished_first = finished_first && started[t] == ended[t];
                return true;
            }
            return false;
        }));
        EXPECT_EQ(seen, c.message);
        EXPECT_TRUE(finished_first);
    }
}

// Every thread of the team is inside a call when each starts a job of its
// own: no thread is idle, so each job's calls all run, in order, on the
// thread that started it. (Forty calls: more than any team asked for before
// in the process, so no other thread of the team is left idle.)
TEST(NestedTeam, WithNoThreadIdleTheCallsRunOnTheCallingThread) {
    constexpr int kOuter = 40;
    // Also with idle helpers left from a larger team before: they may not
    // help this job's inner jobs, so these still run on their own threads.
    for (int before : {0, kOuter + 6}) {
        if (before > 0) run_team(before, [](int) {});
        std::latch in(kOuter), out(kOuter);
        std::atomic<int> wrong{0};
        run_team(kOuter, [&](int) {
            in.arrive_and_wait();
            const std::thread::id me = std::this_thread::get_id();
            std::vector<int> order;
            run_team(3, [&](int t) {
                if (std::this_thread::get_id() != me) wrong.fetch_add(1);
                order.push_back(t);
            });
            if (order != std::vector<int>{0, 1, 2}) wrong.fetch_add(1);
            out.arrive_and_wait();
        });
        EXPECT_EQ(wrong.load(), 0) << "a team of " << before << " before";
    }
}

// A job of two calls, started after a team of eight has worked, gets no
// help from the six helpers it was not given: the jobs started within it
// run on at most its own two threads.
TEST(NestedTeam, AJobStartedWithinAJobKeepsToTheThreadsOfTheOuterJob) {
    run_team(8, [](int) {});
    std::mutex hold;
    std::set<std::thread::id> seen;
    run_team(2, [&](int t) {
        if (t != 0) return;
        for (int k = 0; k < 200; ++k) {
            run_team(8, [&](int c) {
                {
                    std::lock_guard<std::mutex> lock(hold);
                    seen.insert(std::this_thread::get_id());
                }
                // Call 0 lingers, so that every idle thread could join.
                if (c == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            });
        }
    });
    EXPECT_LE(seen.size(), 2u);
}

// Some calls of a job start hundreds of jobs of their own (some of whose
// calls start jobs in turn) while the others return at once and join them:
// every job hands out each item once, with distinct call numbers.
TEST(NestedTeam, ManyJobsStartedWithinAJobAtOnce) {
    std::atomic<int> faults{0};
    std::atomic<int> jobs{0}, starters{0};
    run_team(8, [&](int) {
        // Four calls (or fewer, taking several each) start the jobs; the
        // calls left without one return at once and join them.
        while (starters.fetch_add(1) < 4) {
            for (int k = 0; k < 300; ++k) {
                CountingJob job(5, 64 + k % 7);
                run_team(5, [&](int c) {
                    job(c);
                    if (c == 1) {
                        CountingJob inner(3, 10);
                        run_team(3, [&](int i) { inner(i); });
                        if (!inner.each_once()) faults.fetch_add(1);
                    }
                });
                if (!job.each_once()) faults.fetch_add(1);
                jobs.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(jobs.load(), 4 * 300);
}

// Processor time of the whole process.
std::chrono::nanoseconds process_time() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// After a job of a team of eight, its seven helpers spin, yield and then
// sleep: over 200 ms well after the job they use almost no processor time
// (waiting threads that never slept would use about seven times that).
TEST(TeamWait, IdleThreadsSleepAfterTheirBoundedWait) {
    std::atomic<int> calls{0};
    run_team(8, [&](int) { calls.fetch_add(1); });
    EXPECT_GE(calls.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = process_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(process_time() - before, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace torva
