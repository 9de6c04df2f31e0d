#include "analyses/bootstrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "analyses/fit_driver.h"
#include "analyses/information_criterion.h"
#include "analyses/stored_start.h"
#include "engine/kept_events.h"
#include "parallel/thread_team.h"
#include "start/start_search.h"
#include "input/start_readers.h"
#include "textio/program_stop.h"

namespace torva {
namespace {

void copy_seeds(const int (&from)[3], int (&to)[3]) { std::copy(from, from + 3, to); }

// x (columns 0..p-1) <- a contiguous n x p array, and back.
void load_x(State& s, const std::vector<double>& from) {
    const std::size_t p = static_cast<std::size_t>(s.natt);
    for (int j = 0; j < s.nind; ++j)
        std::copy_n(from.data() + static_cast<std::size_t>(j) * p, p, &s.X(j, 0));
}

std::vector<double> copy_of_x(const State& s) {
    const std::size_t p = static_cast<std::size_t>(s.natt);
    std::vector<double> out(checked_size(s.nind, s.natt));
    for (int j = 0; j < s.nind; ++j) std::copy_n(s.row(j), p, out.data() + static_cast<std::size_t>(j) * p);
    return out;
}

// Reads a partition for g groups from the data file and converts it into
// the starting model (with the starting degrees of freedom of t components).
void read_partition_start(State& s, FreeReader& data, int g, std::vector<int>& ialloc,
                          std::vector<double>& tau, const char* what) {
    data.read_ints(ialloc, what);
    if (!check_partition(ialloc, g)) throw ProgramStop{2};
    partition_start(s, ialloc, g, tau, parameter_part_line);
}

// What a bootstrap run shares between its replicates: the state and
// settings, the original data and the sample of the next replicate, the
// table of -2 log L by replicate and components, the statistics of the
// summary and the observer told of every step (a silent one when the
// caller gave none).
struct BootRun {
    State& s;
    const Settings& st;
    BootstrapEvents& events;
    const std::vector<double> xorig;
    std::vector<double> xsamp;
    std::vector<std::vector<double>> xlltab;
    BootstrapValues xlam;
};

ReplicateForm form_of(const State& s, int r) { return ReplicateForm{r, s.nind, s.natt, s.nattq}; }

// The criterion of replicate r's fit of g components just made (its -2 log L
// into the table), told to the observer.
void tell_criterion(BootRun& b, int g, int r, bool side) {
    const double value = calcbic(b.s, g, r, b.xlltab);
    const double m2logl = b.xlltab[static_cast<std::size_t>(r)][static_cast<std::size_t>(g)];
    b.events.criterion(FitCriterion{r, g, value, m2logl, side});
}

// -2 log Lambda of replicate r (0: the original data) from its column of
// -2 log L, told to the observer. A fit whose -2 log L is exactly 0 gives
// no value (NaN told): the original's value stays 0 when it has none; a
// replicate without one is left out of the summary's list, the others keep
// their own numbers.
void take_statistic(BootRun& b, int r) {
    const std::vector<double>& column = b.xlltab[static_cast<std::size_t>(r)];
    const std::size_t a = static_cast<std::size_t>(b.st.gmin);
    if (column[a] != 0.0 && column[a + 1] != 0.0) {
        const double lambda = column[a] - column[a + 1];
        if (r == 0) {
            b.xlam.original = lambda;
        } else {
            b.xlam.values.push_back(lambda);
            b.xlam.replicate.push_back(r);
        }
        b.events.statistic(r, lambda);
    } else {
        b.events.statistic(r, std::numeric_limits<double>::quiet_NaN());
    }
}

// Threads for the three searches of a replicate side by side (the fits of g
// and g + 1 to the sample, the simulation fit of g to the original data),
// or 1 to run them one after the other: automatic starts, small fits that
// draw nothing, and no library caller's hooks (they are called in order).
int replicate_team(const State& s, const Settings& st, int g1) {
    // The side-by-side replicates prepare the dialogue's searches: a run of the
    // library's strong starts fits its replicates one after the other.
    if (st.istart != 3.0 || s.observer || st.strong_starts) return 1;
    // The storage is asked for before each search; here it must need no asking.
    const std::size_t arrays = checked_size(g1 + 2, s.natt) * checked_size(6, s.nattq);
    if (arrays > (std::size_t{8} << 20) / sizeof(double)) return 1;
    return side_by_side_team(s, g1, st.nrand, st.nkmean, st.faopts, 3);
}

// The replicates run side by side as far as the generator allows. A
// replicate has three searches from the same saved seeds: g and g + 1
// components fitted to its sample, and the simulation fit of g components
// to the original data, whose final fit draws the next replicate's sample
// and seeds. Only that chain orders the work: every draw of the next
// replicate's three searches is made (in the one-thread order) as soon as
// the simulation fit has drawn its sample, and the next replicate's starts
// then run together with the final fits of g and g + 1 of this one. Every
// fit runs on a state of its own (the simulation fits on s itself) with its
// events kept; a replicate's events, criteria and statistic are told, in
// the one-thread order, once all three of its fits are done.

struct Replicate {
    int r = 0;
    int groups[3] = {0, 0, 0};
    int prepared = 0;  // searches whose draws were made (3 unless a draw failed)
    std::array<PreparedSearch, 3> ps;
    State sample;  // the g fit's state, the sample in X (and the source of both searches' starts)
    State larger;  // the g + 1 fit's state
    std::unique_ptr<KeptEvents> events[3];  // of each fit, held (BootstrapEvents::held_events)
    std::exception_ptr errors[3];
    double twologl[3] = {0.0, 0.0, 0.0};
    bool fitted[3] = {false, false, false};
    std::vector<double> mu[3], t[3];  // the means and proportions a final fit leaves
    std::atomic<int> simulation_starts{0};  // starts of the simulation search still to end

    bool stops() const { return prepared < 3 || errors[2]; }
};

// Every draw of replicate rep's searches, from the saved seeds each, with
// the sample in s's X on entry and the original data on return.
void prepare_replicate(Replicate& rep, State& s, const Settings& st, const std::vector<double>& xorig) {
    for (; rep.prepared < 3; ++rep.prepared) {
        const int k = rep.prepared;
        if (k == 2) {
            rep.sample = s;
            load_x(s, xorig);
        }
        copy_seeds(s.iseed0, s.rng.iseed);
        rep.ps[static_cast<std::size_t>(k)] =
            prepare_search(s, rep.groups[k], st.nrand, st.nkmean, st.psub, k == 2 ? 1 : 0);
        if (!rep.ps[static_cast<std::size_t>(k)].complete()) {
            ++rep.prepared;
            break;
        }
    }
    if (rep.prepared < 3) rep.sample = s;
    rep.larger = rep.sample;
    rep.simulation_starts = rep.prepared == 3 ? drawn_starts(rep.ps[2]) : 0;
}

void run_final(Replicate& rep, int k, State& s, const Settings& st, std::vector<double>& xsamp) {
    State& fs = k == 0 ? rep.sample : k == 1 ? rep.larger : s;
    std::vector<double> unused;  // no sample is drawn from the fits to the sample
    RunEvents* const told = fs.events;
    fs.events = told ? rep.events[k].get() : nullptr;
    try {
        rep.fitted[k] = fit_prepared(fs, st, rep.groups[k], rep.ps[static_cast<std::size_t>(k)],
                                     k == 2 ? xsamp : unused, k == 2 ? 1 : 0);
    } catch (...) {
        rep.errors[k] = std::current_exception();
    }
    fs.events = told;
    rep.twologl[k] = fs.twologl;
    const std::size_t g = static_cast<std::size_t>(rep.groups[k]);
    rep.mu[k].assign(fs.xmu.begin(), fs.xmu.begin() + static_cast<std::ptrdiff_t>(g * static_cast<std::size_t>(fs.natt)));
    rep.t[k].assign(fs.t.begin(), fs.t.begin() + static_cast<std::ptrdiff_t>(g));
}

// The means and proportions in the model arrays as the fits made one after
// the other leave them: each final fit sets those of its components, a
// skipped fit none, and a skipped fit's model-file block shows them.
struct LeftModel {
    std::vector<double> mu, t;
};

// The states the starts of a round are fitted on, per thread: a copy of
// the sample's state and one of s, each made afresh from its source in
// every round (into the storage of the round before).
struct RoundCopies {
    std::vector<std::unique_ptr<State>> copies;
    std::vector<char> fresh;  // made in this round
    explicit RoundCopies(int team) : copies(static_cast<std::size_t>(team) * 2) {}
    void new_round() { fresh.assign(copies.size(), 0); }
    std::unique_ptr<State>& of(int me, bool simulation, const State& source) {
        const std::size_t k = static_cast<std::size_t>(me) * 2 + (simulation ? 1 : 0);
        std::unique_ptr<State>& c = copies[k];
        if (!fresh[k]) {
            if (c) {
                *c = source;
            } else {
                c = std::make_unique<State>(source);
            }
            c->observer = nullptr;
            fresh[k] = 1;
        }
        return c;
    }
};

// One round on the team: the final fits of g and g + 1 of `done` (its
// starts already run) and, of `next`, every start and the simulation fit
// (once its starts have ended). The simulation work is handed out first,
// since the next round waits for it; last, `retired` (the replicate
// written before) is let go of, by whichever thread is free by then.
struct Round {
    BootRun& b;
    RoundCopies& copies;
    int team = 1;
};

void run_round(const Round& round, Replicate* done, Replicate* next, std::unique_ptr<Replicate>& retired) {
    State& s = round.b.s;
    const Settings& st = round.b.st;
    std::vector<double>& xsamp = round.b.xsamp;
    RoundCopies& copies = round.copies;
    const int team = round.team;
    struct Task {
        Replicate* rep;
        int search;
        int start;  // -1: the final fit; search -1: let go of `retired`
    };
    std::vector<Task> tasks;
    if (next && next->prepared == 3) {
        tasks.push_back(Task{next, 2, -1});
        for (int k = 0; k < drawn_starts(next->ps[2]); ++k) tasks.push_back(Task{next, 2, k});
    }
    if (done)
        for (int i = 0; i < std::min(done->prepared, 2); ++i) tasks.push_back(Task{done, i, -1});
    if (next)
        for (int i = std::min(next->prepared, 2) - 1; i >= 0; --i)
            for (int k = 0; k < drawn_starts(next->ps[static_cast<std::size_t>(i)]); ++k)
                tasks.push_back(Task{next, i, k});
    if (retired) tasks.push_back(Task{nullptr, -1, -1});

    std::mutex hold;
    std::vector<char> taken(tasks.size(), 0);
    std::size_t first_open = 0;
    copies.new_round();
    run_team(team, [&](int me) {
        for (;;) {
            // The next task that can run now. The simulation fit waiting for
            // its starts is left to whichever call ends the last of them, so
            // a call with nothing it can run returns (and its thread, idle,
            // helps the fits still running) rather than waiting.
            std::size_t pick = tasks.size();
            {
                std::lock_guard<std::mutex> lock(hold);
                while (first_open < tasks.size() && taken[first_open]) ++first_open;
                for (std::size_t j = first_open; j < tasks.size(); ++j) {
                    if (taken[j]) continue;
                    const Task& task = tasks[j];
                    const bool waits = task.start < 0 && task.search == 2 &&
                                       task.rep->simulation_starts.load(std::memory_order_acquire) > 0;
                    if (waits) continue;
                    taken[j] = 1;
                    pick = j;
                    break;
                }
            }
            if (pick == tasks.size()) return;
            const Task& task = tasks[pick];
            if (task.search < 0) {
                retired.reset();
                continue;
            }
            Replicate& rep = *task.rep;
            if (task.start < 0) {
                run_final(rep, task.search, s, st, xsamp);
                continue;
            }
            const bool simulation = task.search == 2;
            const State& source = simulation ? s : rep.sample;
            run_start(source, rep.ps[static_cast<std::size_t>(task.search)], task.start,
                      copies.of(me, simulation, source), st.itmax[0], st.tol[0], st.faopts);
            if (!simulation || rep.simulation_starts.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
            // The last start of the simulation search: its final fit now
            // (task 0), unless a call took it meanwhile.
            bool mine = false;
            {
                std::lock_guard<std::mutex> lock(hold);
                mine = taken[0] == 0;
                taken[0] = 1;
            }
            if (mine) run_final(rep, 2, s, st, xsamp);
        }
    });
}

// A replicate whose three fits are done, told as the loop below tells it:
// its fits' lines, criteria and statistic.
void write_replicate(Replicate& rep, BootRun& b, LeftModel& left) {
    State& s = b.s;
    const int g = rep.groups[0];
    b.events.replicate_begun(form_of(s, rep.r), g);
    const double simulation_twologl = s.twologl;
    for (int k = 0; k < rep.prepared; ++k) {
        if (k == 1) b.events.larger_begun(form_of(s, rep.r), g + 1);
        const std::size_t gk = static_cast<std::size_t>(rep.groups[k]);
        // A skipped fit's model-file block shows the arrays as the fits
        // before it, one after the other, left them: it is told afresh.
        const bool shown = rep.fitted[k] || rep.errors[k];
        rep.events[k]->tell_to(s.events, shown);
        if (shown) {
            std::copy(rep.mu[k].begin(), rep.mu[k].end(), left.mu.begin());
            std::copy(rep.t[k].begin(), rep.t[k].end(), left.t.begin());
        } else {
            // The block of a skipped fit from the arrays as the fits before it left them.
            std::swap(s.xmu, left.mu);
            std::swap(s.t, left.t);
            const std::vector<double> xb(gk * static_cast<std::size_t>(s.natt * s.nattq), 0.0);
            const std::vector<double> xd(gk * static_cast<std::size_t>(s.natt), 0.0);
            tell_model_block(s, rep.groups[k], xb, xd);
            std::swap(s.xmu, left.mu);
            std::swap(s.t, left.t);
        }
        if (rep.errors[k]) std::rethrow_exception(rep.errors[k]);
        if (k == 2) break;
        s.twologl = rep.twologl[k];
        tell_criterion(b, rep.groups[k], rep.r, false);
        if (k == 1) take_statistic(b, rep.r);
    }
    s.twologl = simulation_twologl;
    b.events.replicate_ended(rep.r);
}

// The bootstrap's replicates with automatic starts on `team` threads.
void replicates_side_by_side(BootRun& b, int team) {
    State& s = b.s;
    const Settings& st = b.st;
    LeftModel left{s.xmu, s.t};
    std::unique_ptr<Replicate> done, retired;
    RoundCopies copies(team);
    const Round round{b, copies, team};
    for (int r = 0; r <= st.nboot; ++r) {
        auto next = std::make_unique<Replicate>();
        for (std::unique_ptr<KeptEvents>& e : next->events) e = b.events.held_events();
        next->r = r;
        next->groups[0] = next->groups[2] = st.gmin;
        next->groups[1] = st.gmin + 1;
        load_x(s, b.xsamp);
        prepare_replicate(*next, s, st, b.xorig);
        run_round(round, done.get(), next.get(), retired);
        if (done) write_replicate(*done, b, left);
        retired = std::move(done);
        done = std::move(next);
        if (done->stops()) break;
    }
    run_round(round, done.get(), nullptr, retired);
    s.twologl = done->twologl[2];
    write_replicate(*done, b, left);
    s.xmu = left.mu;
    s.t = left.t;
}

}  // namespace

std::array<double, 3> clock_seeded_uniforms() {
    std::random_device device;
    const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    std::seed_seq seq{static_cast<unsigned>(device()), static_cast<unsigned>(ticks),
                      static_cast<unsigned>(static_cast<unsigned long long>(ticks) >> 32)};
    std::mt19937 engine(seq);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::array<double, 3> u{};
    for (double& v : u) {
        v = uniform(engine);
        if (v >= 1.0) v = std::nextafter(1.0, 0.0);  // the distribution may round up to 1
    }
    return u;
}

void sort_statistics(std::vector<double>& values, std::vector<int>& replicate) {
    const std::size_t count = values.size();
    for (std::size_t i = 0; i + 1 < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            if (values[i] > values[j]) {
                std::swap(values[i], values[j]);
                std::swap(replicate[i], replicate[j]);
            }
}

void bootstrap(State& s, const Settings& st, FreeReader& data, BootstrapEvents* events) {
    const int g = st.gmin;
    const int n = s.nind;
    const int p = s.natt;
    const bool partition = st.istart == 1.0;

    BootstrapEvents silent;
    BootRun b{s, st, events ? *events : silent, copy_of_x(s), {}, {}, {}};
    b.xsamp = b.xorig;
    std::vector<int> ialloc(partition ? static_cast<std::size_t>(n) : 0);
    std::vector<double> tau;

    b.events.started();

    const int team = replicate_team(s, st, g + 1);
    if (team > 1) {
        replicates_side_by_side(b, team);
        b.events.summary(g, b.xlam);
        return;
    }
    for (int r = 0; r <= st.nboot; ++r) {
        b.events.replicate_begun(form_of(s, r), g);
        load_x(s, b.xsamp);

        // g components
        copy_seeds(s.iseed0, s.rng.iseed);
        fit_range(s, st, g, g, b.xsamp, 0);
        tell_criterion(b, g, r, partition);

        // g + 1 components
        const int g1 = g + 1;
        b.events.larger_begun(form_of(s, r), g1);
        copy_seeds(s.iseed0, s.rng.iseed);
        if (partition) read_partition_start(s, data, g1, ialloc, tau, "the partition for g + 1 groups");
        fit_range(s, st, g1, g1, b.xsamp, 0);
        tell_criterion(b, g1, r, partition);

        take_statistic(b, r);

        // Simulation fit: g components to the original data, then a sample.
        load_x(s, b.xorig);
        copy_seeds(s.iseed0, s.rng.iseed);
        if (partition) {
            for (int j = 0; j < n; ++j) {
                const std::string what = "observation " + std::to_string(j + 1) + " of the repeated data";
                data.read_reals(std::span<double>(&s.X(j, 0), static_cast<std::size_t>(p)), what);
            }
            read_partition_start(s, data, g, ialloc, tau, "the partition for g groups");
            const std::array<double, 3> u = clock_seeded_uniforms();
            for (int k = 0; k < 3; ++k) s.rng.iseed[k] = static_cast<int>(100.0 * u[k] + (k + 1));
        }
        fit_range(s, st, g, g, b.xsamp, 1);
        if (partition) b.events.sample_drawn(b.xsamp, n, p);
        b.events.replicate_ended(r);

        if (partition && st.nboot > 0) {
            b.events.replicates_refused();
            return;
        }
    }

    b.events.summary(g, b.xlam);
}

}  // namespace torva
