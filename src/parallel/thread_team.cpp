#include "parallel/thread_team.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace torva {
namespace {

thread_local bool t_in_team = false;

// Spins of a waiting thread (about 60 microseconds), then how long it
// keeps looking while giving its processor to any other thread that wants
// it, before it sleeps: the steps of a fit follow each other within that
// time, and waking a sleeping thread takes tens of microseconds.
constexpr int kSpins = 2000;
constexpr auto kYielding = std::chrono::microseconds(250);

// Most helper threads a team has (a larger team asked for is cut to it).
constexpr int kMostHelpers = 1023;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins, then yields, while `changed()` is false (for the bounds above);
// true once it is.
template <class Changed>
bool spin_for(Changed changed) {
    for (int k = 0; k < kSpins; ++k) {
        if (changed()) return true;
        pause();
    }
    const auto until = std::chrono::steady_clock::now() + kYielding;
    do {
        if (changed()) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return changed();
}

// Waits until `word` differs from `seen`: a bounded spin, then sleeping.
template <class T>
T wait_change(const std::atomic<T>& word, T seen) {
    T now = seen;
    if (spin_for([&] { return (now = word.load()) != seen; })) return now;
    for (;;) {
        word.wait(seen);
        now = word.load();
        if (now != seen) return now;
    }
}

// Runs job(t) as a call of a team, keeping the first exception in `error`.
void run_call(const std::function<void(int)>& job, int t, std::exception_ptr& error,
              std::mutex& error_lock) {
    const bool was = t_in_team;
    t_in_team = true;
    try {
        job(t);
    } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
    }
    t_in_team = was;
}

// A thread that may wait for work: its bell (rung whenever something it may
// take appears) and its state: busy, idle (spinning at its bell with
// nothing of its own under way, free to take calls offered by others) or
// asleep at its bell. A ring wakes the thread through the system only once
// it has gone to sleep; while it still spins, moving the bell is enough.
struct Worker {
    static constexpr int kBusy = 0, kSpinning = 1, kSleeping = 2;
    alignas(64) std::atomic<std::uint32_t> bell{0};
    alignas(64) std::atomic<int> idle{kBusy};
    void ring() {
        bell.fetch_add(1);
        if (idle.load() == kSleeping) bell.notify_one();
    }
    // Waits until the bell moves from `seen`; the thread is marked idle.
    void wait(std::uint32_t seen) {
        if (spin_for([&] { return bell.load() != seen; })) return;
        idle.store(kSleeping);
        while (bell.load() == seen) bell.wait(seen);
        idle.store(kSpinning);
    }
};

// A job started while the team was busy: its calls 1..team-1 go to idle
// threads that ask for them (`next` is the next call, under the team's
// offer lock); `done` counts the calls taken that have returned.
struct Offer {
    const std::function<void(int)>* job = nullptr;
    int team = 0;
    int next = 1;
    int takers = 0;  // the threads that may take a call: the owner and helpers 1..takers-1
    alignas(64) std::atomic<int> done{0};
    std::exception_ptr error;
    std::mutex error_lock;
};

// Each helper waits on its bell. An outer job (one started while the team
// was free) gives each of the first team - 1 helpers a call: the job is set
// before a helper's state goes to kGiven and its bell rings. A helper takes
// its call by moving its state from kGiven to kRunning; once the calling
// thread's own call has returned, every call not yet taken is withdrawn
// (kGiven to kDone), so a helper that the system has not run meanwhile
// delays nothing, and the calling thread waits only for calls under way.
// A job started while the team is busy is put on the list of offers, and
// the idle threads (helpers, and the outer job's calling thread once its
// own call has returned) are rung; each takes one call at a time. The
// offering thread runs call 0, then takes its offer off the list (the
// calls not taken are not made) and waits for those taken. A thread takes
// an offered call only when it has nothing of its own under way, and every
// call taken runs to its end, so no thread waits for one that waits for it.
class Team {
public:
    bool try_run(int team, const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> hold(busy_, std::try_to_lock);
        if (!hold.owns_lock()) return false;
        team = std::min(team, kMostHelpers + 1);
        while (helper_count_.load() < team - 1) {
            const int id = helper_count_.load() + 1;
            auto h = std::make_unique<Helper>();
            Helper* raw = h.get();
            // A thread the system cannot start (EAGAIN under an address-space
            // or process limit): the job runs on the threads there are.
            try {
                raw->thread = std::thread([this, raw, id] { serve(*raw, id); });
            } catch (const std::system_error&) {
                break;
            }
            helpers_[static_cast<std::size_t>(id - 1)] = h.release();
            helper_count_.store(id);
        }
        team = std::min(team, helper_count_.load() + 1);
        job_.store(&job);
        active_.store(team);
        error_ = nullptr;
        for (int k = 0; k < team - 1; ++k) {
            Helper& h = *helpers_[static_cast<std::size_t>(k)];
            h.state.store(kGiven);
            h.worker.ring();
        }
        run_call(job, 0, error_, error_lock_);
        for (int k = 0; k < team - 1; ++k) {
            int st = kGiven;
            helpers_[static_cast<std::size_t>(k)]->state.compare_exchange_strong(st, kDone);
        }
        // Until the calls under way have returned, help the jobs they offer.
        auto all_done = [&] {
            for (int k = 0; k < team - 1; ++k)
                if (helpers_[static_cast<std::size_t>(k)]->state.load() != kDone) return false;
            return true;
        };
        for (;;) {
            if (all_done()) break;
            if (take_offered(0)) continue;
            idle_wait(owner_, all_done, 0);
        }
        if (error_) std::rethrow_exception(error_);
        return true;
    }

    // Offers calls 1..team-1 of `job` to the idle threads and runs call 0;
    // false (nothing run) when no thread is idle.
    bool try_offer(int team, const std::function<void(int)>& job) {
        if (idle_.load() == 0 || !idle_may_help()) return false;
        Offer* o = nullptr;
        {
            std::lock_guard<std::mutex> hold(offer_lock_);
            if (spare_.empty()) {
                pool_.push_back(std::make_unique<Offer>());
                spare_.push_back(pool_.back().get());
            }
            o = spare_.back();
            spare_.pop_back();
            o->job = &job;
            o->team = team;
            o->next = 1;
            o->takers = active_.load();
            o->done.store(0);
            o->error = nullptr;
            open_.push_back(o);
        }
        ring_idle(team - 1);
        run_call(job, 0, o->error, o->error_lock);
        int taken = 0;
        {
            std::lock_guard<std::mutex> hold(offer_lock_);
            open_.erase(std::find(open_.begin(), open_.end(), o));
            taken = o->next - 1;
        }
        for (int d = o->done.load(); d != taken;) d = wait_change(o->done, d);
        std::exception_ptr error = o->error;
        {
            std::lock_guard<std::mutex> hold(offer_lock_);
            o->error = nullptr;
            spare_.push_back(o);
        }
        if (error) std::rethrow_exception(error);
        return true;
    }

private:
    static constexpr int kGiven = 0, kRunning = 1, kDone = 2;
    struct Helper {
        Worker worker;
        alignas(64) std::atomic<int> state{kDone};
        std::thread thread;
    };

    void serve(Helper& h, int id) {
        auto given = [&] { return h.state.load() == kGiven; };
        for (;;) {
            int st = kGiven;
            if (h.state.compare_exchange_strong(st, kRunning)) {
                run_call(*job_.load(), id, error_, error_lock_);
                h.state.store(kDone);
                owner_.ring();
                continue;
            }
            // Only the helpers of the job under way help the jobs it starts,
            // so that it never has more threads than it was given.
            if (take_offered(id)) continue;
            idle_wait(h.worker, given, id);
        }
    }

    // Takes and runs one offered call that thread `id` (0: the owner) may
    // take, if there is one.
    bool take_offered(int id) {
        Offer* o = nullptr;
        int t = 0;
        {
            std::lock_guard<std::mutex> hold(offer_lock_);
            o = open_offer(id);
            if (!o) return false;
            t = o->next++;
        }
        run_call(*o->job, t, o->error, o->error_lock);
        // The offering thread may reuse the offer as soon as it sees the
        // count; the pool is never freed, so the late wake is harmless.
        o->done.fetch_add(1);
        o->done.notify_all();
        return true;
    }

    bool any_offered(int id) {
        std::lock_guard<std::mutex> hold(offer_lock_);
        return open_offer(id) != nullptr;
    }

    // An open offer with a call that thread `id` may take (offer_lock_
    // held), or null.
    Offer* open_offer(int id) {
        for (Offer* c : open_)
            if (c->next < c->team && id < c->takers) return c;
        return nullptr;
    }

    // Waits at the bell of thread `id` (0: the owner), unless `ready()` or
    // (when it may help the job under way) an offered call it may take
    // turns up once it is marked idle; whoever makes either happen rings
    // the bell after doing so. A thread that may not help waits without
    // being marked idle.
    template <class Ready>
    void idle_wait(Worker& w, Ready ready, int id) {
        const std::uint32_t seen = w.bell.load();
        if (id >= active_.load()) {
            if (!ready()) w.wait(seen);
            w.idle.store(Worker::kBusy);
            return;
        }
        w.idle.store(Worker::kSpinning);
        idle_.fetch_add(1);
        if (!ready() && !any_offered(id)) w.wait(seen);
        idle_.fetch_sub(1);
        w.idle.store(Worker::kBusy);
    }

    // True when a thread that may help the job under way (its calling
    // thread, its helpers) is idle; helpers left idle from a larger team
    // before it are counted in idle_ but may not help.
    bool idle_may_help() {
        if (owner_.idle.load() != Worker::kBusy) return true;
        const int helpers = std::min(helper_count_.load(), active_.load() - 1);
        for (int k = 0; k < helpers; ++k)
            if (helpers_[static_cast<std::size_t>(k)]->worker.idle.load() != Worker::kBusy) return true;
        return false;
    }

    // Rings up to `count` idle threads.
    void ring_idle(int count) {
        if (count > 0 && owner_.idle.load() != Worker::kBusy) {
            owner_.ring();
            --count;
        }
        const int helpers = std::min(helper_count_.load(), active_.load() - 1);
        for (int k = 0; k < helpers && count > 0; ++k) {
            Worker& w = helpers_[static_cast<std::size_t>(k)]->worker;
            if (w.idle.load() != Worker::kBusy) {
                w.ring();
                --count;
            }
        }
    }

    std::mutex busy_;
    // The helpers, never moved (idle threads are looked for while the team
    // grows).
    std::array<Helper*, kMostHelpers> helpers_{};
    std::atomic<int> helper_count_{0};
    Worker owner_;  // the thread running the outer job's call 0
    std::atomic<const std::function<void(int)>*> job_{nullptr};
    std::atomic<int> active_{1};  // calls of the job under way (its team)
    std::exception_ptr error_;
    std::mutex error_lock_;

    std::atomic<int> idle_{0};  // threads marked idle
    std::mutex offer_lock_;
    std::vector<Offer*> open_;   // offers with calls that may still be taken
    std::vector<std::unique_ptr<Offer>> pool_;
    std::vector<Offer*> spare_;
};

// Never destroyed: its threads sleep until the process ends, also when it
// ends from within a job.
Team& team_of_process() {
    static Team* team = new Team;
    return *team;
}

}  // namespace

void run_team(int team, const std::function<void(int)>& job) {
    if (team > 1) {
        Team& t = team_of_process();
        if (!t_in_team && t.try_run(team, job)) return;
        if (t.try_offer(team, job)) return;
    }
    for (int t = 0; t < std::max(team, 1); ++t) job(t);
}

bool in_team() { return t_in_team; }

}  // namespace torva
