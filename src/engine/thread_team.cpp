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
// given. The job and the count of calls still running are set before a
// mailbox is written and read after it changes.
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
        job_ = &job;
        error_ = nullptr;
        pending_.store(team - 1, std::memory_order_relaxed);
        for (int k = 0; k < team - 1; ++k) {
            Helper& h = *helpers_[static_cast<std::size_t>(k)];
            h.jobs.fetch_add(1, std::memory_order_acq_rel);
            h.jobs.notify_one();
        }
        run_one(0);
        for (int left = pending_.load(std::memory_order_acquire); left != 0;)
            left = wait_change(pending_, left);
        job_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    struct Helper {
        alignas(64) std::atomic<std::uint64_t> jobs{0};
        std::thread thread;
    };

    void run_one(int t) {
        t_in_team = true;
        try {
            (*job_)(t);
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
            run_one(id);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
        }
    }

    std::mutex busy_;
    std::vector<std::unique_ptr<Helper>> helpers_;
    const std::function<void(int)>* job_ = nullptr;
    std::exception_ptr error_;
    std::mutex error_lock_;
    alignas(64) std::atomic<int> pending_{0};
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
