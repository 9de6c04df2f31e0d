/*
 * Turns the events of a bootstrap into lines on the console, in the report, in the bootstrap file
 * and in the side file. Every event method first counts its event through event_formed, the
 * counter the fit's lines use too, and then writes. replicate_begun opens kBoot, criterion adds
 * records to it and replicate_ended closes it, so they must come in that order. summary opens and
 * closes the unit by itself, once no replicate's block is open.
 */
#include "report/bootstrap_lines.h"

#include <utility>

#include "report/fit_lines.h"
#include "textio/fixed_format.h"
#include "textio/units.h"

namespace torva {
namespace {

const char* const kStars = "***************************";

}  // namespace

void BootstrapLines::started() {
    event_formed();
    report(Record() << "        " << "*****STARTING BOOTSTRAP*****");
}

void BootstrapLines::replicate_begun(const ReplicateForm& f, int g) {
    event_formed();
    units::open_append(kBoot, bootfile_);
    report(Record() << "       " << kStars);
    if (f.r == 0) {
        console_and_report(Record() << "DOING ORIGINAL SAMPLE");
        units::put(kBoot, Record() << "ORIGINAL SAMPLE");
    } else {
        console_and_report(Record() << "DOING RESAMPLE:" << f.r);
        units::put(kBoot, Record() << "     ");
        units::put(kBoot, Record() << "RESAMPLE:" << f.r);
    }
    report(Record() << "Number of Rows=" << f.n);
    report(Record() << "Number of Columns=" << f.p);
    report(Record() << "Number of Factors=" << f.q);
    report(Record() << "Number of Groups=" << g);
}

// Opens no file: a criterion that follows goes into the block replicate_begun has left open.
void BootstrapLines::larger_begun(const ReplicateForm& f, int g1) {
    event_formed();
    report(Record() << "       " << kStars);
    report(Record() << "Number of points=" << f.n);
    report(Record() << "Number of Variables=" << f.p);
    report(Record() << "Number of Components=" << g1);
}

void BootstrapLines::criterion(const FitCriterion& c) {
    event_formed();
    put_fixed(kBoot, "(A16,I3,A10,G15.9,A8,G15.9)", {"#of components=", c.g, "BIC=", c.bic, "-2LOGL=", c.m2logl});
    if (c.side) units::put(kSide, Record() << c.g << c.bic << c.m2logl);
}

// x holds the rows one after the other, n * p values in all: with p = 3, row j = 2 is x[6] to
// x[8].
void BootstrapLines::sample_drawn(std::span<const double> x, int n, int p) {
    event_formed();
    const std::size_t width = static_cast<std::size_t>(p);
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
        units::put(kSide, Record() << x.subspan(j * width, width));
}

void BootstrapLines::replicate_ended(int /*r*/) {
    event_formed();
    units::close(kBoot);
}

void BootstrapLines::replicates_refused() {
    event_formed();
    console(Record() << "When we use the option");
    console(Record() << "initial partition of data");
    console(Record() << "number of bootstrap replications");
    console(Record() << "MUST BE ZERO.");
}

void BootstrapLines::summary(int g, const BootstrapValues& values) {
    event_formed();
    units::open_append(kBoot, bootfile_);
    write_bootstrap_summary(g, values);
    units::close(kBoot);
}

std::unique_ptr<KeptEvents> BootstrapLines::held_events() { return std::make_unique<FormedLines>(); }

void write_bootstrap_summary(int g, BootstrapValues list) {
    const std::string six(6, ' ');
    put_fixed(kBoot, "(//,2X,A2,I2,A12,I2)", {"g=", g, "versus g=", g + 1});
    // The field width follows the larger number, g + 1: g = 8 prints 9 and 8 in one column each,
    // while g = 9 needs two columns for the 10.
    put_fixed(kBoot, g + 1 <= 9 ? "(//,2X,A8,I1,A8,I1,A3/)" : "(//,2X,A8,I2,A8,I2,A3/)",
              {"2(log(L_", g + 1, ")-log(L_", g, ")):"});

    // Captures list by reference, so the second call prints the order the sort has left; the
    // original's value is not among the values sorted and stays first.
    const auto put_list = [&] {
        put_fixed(kBoot, "(A20,G15.9)", {"Original data set:", list.original});
        for (std::size_t i = 0; i < list.values.size(); ++i)
            put_fixed(kBoot, "(A15,I3,A2,G15.9)", {"Resample", list.replicate[i], ":", list.values[i]});
    };
    units::put(kBoot, Record() << "*****UNSORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_list();

    // The replicate numbers move with their values: 5.0 and 2.0 of resamples 1 and 2 print as
    // resample 2, then resample 1.
    sort_statistics(list.values, list.replicate);
    units::put(kBoot, Record() << six);
    units::put(kBoot, Record() << "*****SORTED OUTPUT*****");
    units::put(kBoot, Record() << six);
    put_list();
}

}  // namespace torva
