#include "analyses/bootstrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "analyses/fit_driver.h"
#include "analyses/information_criterion.h"
#include "analyses/stored_start.h"
#include "engine/thread_team.h"
#include "start/start_search.h"
#include "input/start_readers.h"
#include "textio/fixed_format.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

const char* const kStars = "***************************";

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
    partition_start(s, ialloc, g, tau);
}

void side_criterion(int g, double value, double m2logl) {
    units::put(kSide, Record() << g << value << m2logl);
}

// -2 log Lambda of a replicate from its column of -2 log L; a fit whose
// -2 log L is exactly 0 gives no value (NaN among the statistics).
void take_statistic(const std::vector<double>& column, int g, std::vector<double>& xlam,
                    std::vector<double>* statistics) {
    const std::size_t a = static_cast<std::size_t>(g);
    if (column[a] != 0.0 && column[a + 1] != 0.0) {
        xlam.push_back(column[a] - column[a + 1]);
        if (statistics) statistics->push_back(xlam.back());
    } else if (statistics) {
        statistics->push_back(std::numeric_limits<double>::quiet_NaN());
    }
}

using Lines = std::vector<std::pair<int, std::string>>;

void write_lines(const Lines& lines) {
    for (const auto& [unit, l] : lines) units::put(unit, l);
}

// Threads for the three searches of a replicate side by side (the fits of g
// and g + 1 to the sample, the simulation fit of g to the original data),
// or 1 to run them one after the other: automatic starts, small fits that
// draw nothing, and no library caller's hooks (they are called in order).
int replicate_team(const State& s, const Settings& st, int g1) {
    if (st.istart != 3.0 || s.observer) return 1;
    // The storage is asked for before each search; here it must need no asking.
    const std::size_t arrays = checked_size(g1 + 2, s.natt) * checked_size(6, s.nattq);
    if (arrays > (std::size_t{8} << 20) / sizeof(double)) return 1;
    return side_by_side_team(s, g1, st.nrand, st.nkmean, st.faopts, 3);
}

// The three fits of a replicate as the loop below makes them one after the
// other, side by side: every draw of the three searches is made first, in
// order (each from the saved seeds); the starts of all three then run
// together, and the three final fits next, each on its own copy of the
// state (the simulation fit on s itself) with its lines kept; the lines, the
// criteria and the statistic then follow in the one-thread order. The g and
// g + 1 fits read the sample from their copies, so the simulation fit may
// draw the next sample into xsamp meanwhile. Fills column c of xlltab for g
// and g + 1 as calcbic does; s is left as the simulation fit leaves it.
void replicate_side_by_side(State& s, const Settings& st, int team, int g, int c,
                            const std::vector<double>& xorig, std::vector<double>& xsamp,
                            std::vector<std::vector<double>>& xlltab) {
    const int g1 = g + 1;
    const int n = s.nind;
    const int p = s.natt;
    std::array<PreparedSearch, 3> ps;
    const int groups[3] = {g, g1, g};
    int prepared = 0;
    State sample;  // the state with the sample in X, after the draws of g and g + 1
    for (; prepared < 3; ++prepared) {
        if (prepared == 2) {
            sample = s;
            load_x(s, xorig);
        }
        copy_seeds(s.iseed0, s.rng.iseed);
        ps[static_cast<std::size_t>(prepared)] =
            prepare_search(s, groups[prepared], st.nrand, st.nkmean, st.psub, prepared == 2 ? 1 : 0);
        if (!ps[static_cast<std::size_t>(prepared)].complete()) {
            ++prepared;
            break;
        }
    }
    if (prepared < 3) sample = s;
    const State* sources[3] = {&sample, &sample, &s};
    run_searches(std::span<const State* const>(sources, static_cast<std::size_t>(prepared)),
                 std::span<PreparedSearch>(ps.data(), static_cast<std::size_t>(prepared)), team,
                 st.itmax[0], st.tol[0], st.faopts);

    // The final fits: g + 1 on its own copy, g on `sample`, the simulation fit on s.
    State larger = sample;
    State* states[3] = {&sample, &larger, &s};
    std::vector<double> unused;  // no sample is drawn from the fits to the sample
    Lines lines[3];
    std::exception_ptr errors[3];
    std::atomic<int> next{0};
    run_team(std::min(team, prepared), [&](int) {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < prepared;) {
            try {
                units::Redirect keep([&lines, k](int unit, std::string_view l) {
                    lines[k].emplace_back(unit, std::string(l));
                });
                fit_prepared(*states[k], st, groups[k], ps[static_cast<std::size_t>(k)],
                             k == 2 ? xsamp : unused, k == 2 ? 1 : 0);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        }
    });

    const double simulation_twologl = s.twologl;
    for (int k = 0; k < prepared; ++k) {
        if (k == 1) {
            report(Record() << "       " << kStars);
            report(Record() << "Number of points=" << n);
            report(Record() << "Number of Variables=" << p);
            report(Record() << "Number of Components=" << g1);
        }
        write_lines(lines[k]);
        if (errors[k]) std::rethrow_exception(errors[k]);
        if (k == 2) break;
        s.twologl = states[k]->twologl;
        calcbic(s, groups[k], c, xlltab);
    }
    s.twologl = simulation_twologl;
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

void sort_statistics(std::vector<double>& xlam, std::vector<int>& irank) {
    const std::size_t count = xlam.size();
    irank.assign(count, 0);
    if (count > 0) irank[0] = 1;
    for (std::size_t i = 1; i < count; ++i) irank[i] = static_cast<int>(i);
    for (std::size_t i = 1; i + 1 < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            if (xlam[i] > xlam[j]) {
                std::swap(xlam[i], xlam[j]);
                std::swap(irank[i], irank[j]);
            }
}

void write_bootstrap_summary(int g, std::vector<double> xlam) {
    const std::string six(6, ' ');
    const double first = xlam.empty() ? 0.0 : xlam[0];
    put_fixed(kBoot, "(//,2X,A2,I2,A12,I2)", {"g=", g, "versus g=", g + 1});
    put_fixed(kBoot, g + 1 <= 9 ? "(//,2X,A8,I1,A8,I1,A3/)" : "(//,2X,A8,I2,A8,I2,A3/)",
              {"2(log(L_", g + 1, ")-log(L_", g, ")):"});

    units::put(kBoot, Record() << "*****UNSORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_fixed(kBoot, "(A20,G15.9)", {"Original data set:", first});
    for (std::size_t i = 1; i < xlam.size(); ++i)
        put_fixed(kBoot, "(A15,I3,A2,G15.9)", {"Resample", static_cast<int>(i), ":", xlam[i]});

    std::vector<int> irank;
    sort_statistics(xlam, irank);
    units::put(kBoot, Record() << six);
    units::put(kBoot, Record() << "*****SORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_fixed(kBoot, "(A20,G15.9)", {"Original data set:", first});
    for (std::size_t i = 1; i < xlam.size(); ++i)
        put_fixed(kBoot, "(A15,I3,A2,G15.9)", {"Resample", irank[i], ":", xlam[i]});
}

void bootstrap(State& s, const Settings& st, FreeReader& data, std::vector<double>* statistics) {
    const int g = st.gmin;
    const int n = s.nind;
    const int p = s.natt;
    const bool partition = st.istart == 1.0;

    const std::vector<double> xorig = copy_of_x(s);
    std::vector<double> xsamp = xorig;
    std::vector<std::vector<double>> xlltab;
    std::vector<double> xlam;
    std::vector<int> ialloc(partition ? static_cast<std::size_t>(n) : 0);
    std::vector<double> tau;

    report(Record() << "        " << "*****STARTING BOOTSTRAP*****");

    for (int r = 0; r <= st.nboot; ++r) {
        const int c = r;  // replicate column of xlltab
        units::open_append(kBoot, s.bootfile);
        report(Record() << "       " << kStars);
        if (r == 0) {
            console_and_report(Record() << "DOING ORIGINAL SAMPLE");
            units::put(kBoot, Record() << "ORIGINAL SAMPLE");
        } else {
            console_and_report(Record() << "DOING RESAMPLE:" << r);
            units::put(kBoot, Record() << "     ");
            units::put(kBoot, Record() << "RESAMPLE:" << r);
        }
        load_x(s, xsamp);
        report(Record() << "Number of Rows=" << n);
        report(Record() << "Number of Columns=" << p);
        report(Record() << "Number of Factors=" << s.nattq);
        report(Record() << "Number of Groups=" << g);

        const int team = partition ? 1 : replicate_team(s, st, g + 1);
        if (team > 1) {
            replicate_side_by_side(s, st, team, g, c, xorig, xsamp, xlltab);
            take_statistic(xlltab[static_cast<std::size_t>(c)], g, xlam, statistics);
            units::close(kBoot);
            continue;
        }

        // g components
        copy_seeds(s.iseed0, s.rng.iseed);
        fit_range(s, st, g, g, xsamp, 0);
        double value = calcbic(s, g, c, xlltab);
        if (partition) side_criterion(g, value, xlltab[c][g]);

        // g + 1 components
        const int g1 = g + 1;
        report(Record() << "       " << kStars);
        report(Record() << "Number of points=" << n);
        report(Record() << "Number of Variables=" << p);
        report(Record() << "Number of Components=" << g1);
        copy_seeds(s.iseed0, s.rng.iseed);
        if (partition) read_partition_start(s, data, g1, ialloc, tau, "the partition for g + 1 groups");
        fit_range(s, st, g1, g1, xsamp, 0);
        value = calcbic(s, g1, c, xlltab);
        if (partition) side_criterion(g1, value, xlltab[c][g1]);

        take_statistic(xlltab[static_cast<std::size_t>(c)], g, xlam, statistics);

        // Simulation fit: g components to the original data, then a sample.
        load_x(s, xorig);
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
        fit_range(s, st, g, g, xsamp, 1);
        if (partition) {
            const std::span<const double> sample(xsamp);
            for (int j = 0; j < n; ++j)
                units::put(kSide, Record() << sample.subspan(static_cast<std::size_t>(j) * p,
                                                             static_cast<std::size_t>(p)));
        }
        units::close(kBoot);

        if (partition && st.nboot > 0) {
            console(Record() << "When we use the option");
            console(Record() << "initial partition of data");
            console(Record() << "number of bootstrap replications");
            console(Record() << "MUST BE ZERO.");
            return;
        }
    }

    units::open_append(kBoot, s.bootfile);
    write_bootstrap_summary(g, xlam);
    units::close(kBoot);
}

}  // namespace torva
