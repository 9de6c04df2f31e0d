#include "analyses/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "analyses/fit_driver.h"
#include "analyses/information_criterion.h"
#include "analyses/stored_start.h"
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

void write_bootstrap_summary(int g, BootstrapValues list) {
    const std::string six(6, ' ');
    put_fixed(kBoot, "(//,2X,A2,I2,A12,I2)", {"g=", g, "versus g=", g + 1});
    put_fixed(kBoot, g + 1 <= 9 ? "(//,2X,A8,I1,A8,I1,A3/)" : "(//,2X,A8,I2,A8,I2,A3/)",
              {"2(log(L_", g + 1, ")-log(L_", g, ")):"});

    const auto put_list = [&] {
        put_fixed(kBoot, "(A20,G15.9)", {"Original data set:", list.original});
        for (std::size_t i = 0; i < list.values.size(); ++i)
            put_fixed(kBoot, "(A15,I3,A2,G15.9)", {"Resample", list.replicate[i], ":", list.values[i]});
    };
    units::put(kBoot, Record() << "*****UNSORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_list();

    sort_statistics(list.values, list.replicate);
    units::put(kBoot, Record() << six);
    units::put(kBoot, Record() << "*****SORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_list();
}

void bootstrap(State& s, const Settings& st, FreeReader& data, std::vector<double>* statistics) {
    const int g = st.gmin;
    const int n = s.nind;
    const int p = s.natt;
    const bool partition = st.istart == 1.0;

    const std::vector<double> xorig = copy_of_x(s);
    std::vector<double> xsamp = xorig;
    std::vector<std::vector<double>> xlltab;
    BootstrapValues xlam;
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

        // A fit whose -2 log L is exactly 0 gives no value.
        // The original's value stays 0 when it has none; a replicate without
        // one is left out of the list, the others keep their own numbers.
        if (xlltab[c][g] != 0.0 && xlltab[c][g1] != 0.0) {
            const double lambda = xlltab[c][g] - xlltab[c][g1];
            if (r == 0) {
                xlam.original = lambda;
            } else {
                xlam.values.push_back(lambda);
                xlam.replicate.push_back(r);
            }
            if (statistics) statistics->push_back(lambda);
        } else if (statistics) {
            statistics->push_back(std::numeric_limits<double>::quiet_NaN());
        }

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
    write_bootstrap_summary(g, std::move(xlam));
    units::close(kBoot);
}

}  // namespace torva
