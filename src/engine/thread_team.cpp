#include "engine/thread_team.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace torva {
namespace {

thread_local bool t_in_team = false;

// Spins of a waiting thread before it sleeps.
constexpr int kSpins = 2000;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `word` differs from `seen`: a bounded spin, then sleeping.
template <class T>
T wait_change(const std::atomic<T>& word, T seen) {
    for (int k = 0; k < kSpins; ++k) {
        const T now = word.load(std::memory_order_acquire);
        if (now != seen) return now;
        pause();
    }
    for (;;) {
        word.wait(seen, std::memory_order_acquire);
        const T now = word.load(std::memory_order_acquire);
        if (now != seen) return now;
    }
}

// Each helper waits on a mailbox of its own: the number of jobs it has been
// given. The job is set before a mailbox is written. A helper takes its
// call by moving its state from kGiven to kRunning; once the calling
// thread's own call has returned, every call not yet taken is withdrawn
// (kGiven to kDone), so a helper that the system has not run meanwhile
// delays nothing, and the calling thread waits only for calls under way.
class Team {
public:
    bool try_run(int team, const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> hold(busy_, std::try_to_lock);
        if (!hold.owns_lock()) return false;
        while (static_cast<int>(helpers_.size()) < team - 1) {
            helpers_.push_back(std::make_unique<Helper>());
            Helper* h = helpers_.back().get();
            const int id = static_cast<int>(helpers_.size());
            h->thread = std::thread([this, h, id] { serve(*h, id); });
        }
        job_.store(&job, std::memory_order_release);
        error_ = nullptr;
        for (int k = 0; k < team - 1; ++k) {
            Helper& h = *helpers_[static_cast<std::size_t>(k)];
            h.state.store(kGiven, std::memory_order_release);
            h.jobs.fetch_add(1, std::memory_order_acq_rel);
            h.jobs.notify_one();
        }
        run_one(job, 0);
        for (int k = 0; k < team - 1; ++k) {
            Helper& h = *helpers_[static_cast<std::size_t>(k)];
            int st = kGiven;
            if (h.state.compare_exchange_strong(st, kDone, std::memory_order_acq_rel)) continue;
            while (st != kDone) st = wait_change(h.state, st);
        }
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    static constexpr int kGiven = 0, kRunning = 1, kDone = 2;
    struct Helper {
        alignas(64) std::atomic<std::uint64_t> jobs{0};
        alignas(64) std::atomic<int> state{kDone};
        std::thread thread;
    };

    void run_one(const std::function<void(int)>& job, int t) {
        t_in_team = true;
        try {
            job(t);
        } catch (...) {
            std::lock_guard<std::mutex> hold(error_lock_);
            if (!error_) error_ = std::current_exception();
        }
        t_in_team = false;
    }

    void serve(Helper& h, int id) {
        std::uint64_t seen = 0;
        for (;;) {
            seen = wait_change(h.jobs, seen);
            int st = kGiven;
            if (!h.state.compare_exchange_strong(st, kRunning, std::memory_order_acq_rel)) continue;
            run_one(*job_.load(std::memory_order_acquire), id);
            h.state.store(kDone, std::memory_order_release);
            h.state.notify_one();
        }
    }

    std::mutex busy_;
    std::vector<std::unique_ptr<Helper>> helpers_;
    std::atomic<const std::function<void(int)>*> job_{nullptr};
    std::exception_ptr error_;
    std::mutex error_lock_;
};

// Never destroyed: its threads sleep until the process ends, also when it
// ends from within a job.
Team& team_of_process() {
    static Team* team = new Team;
    return *team;
}

}  // namespace

void run_team(int team, const std::function<void(int)>& job) {
    if (team > 1 && !t_in_team && team_of_process().try_run(team, job)) return;
    for (int t = 0; t < std::max(team, 1); ++t) job(t);
}

bool in_team() { return t_in_team; }

}  // namespace torva
