/*
 * Fills the starting values of a mixture fit in State (means xmu, packed covariances xvar,
 * proportions t) in one of two ways: readpara takes them as numbers from the data file, while
 * readalloc computes them from the observations and a list of 1-based group labels.
 * check_partition tests such a list and reports the first problem it finds; readalloc itself
 * prints nothing and skips labels out of range. Both ways write into arrays that must already have
 * room for g groups.
 */
#include "input/start_readers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "parallel/block_sums.h"
#include "parallel/team.h"
#include "textio/units.h"

namespace torva {

// Values are expected group by group, the mean and then the covariance rows, with the g
// proportions after the last group. For p = 3 a group takes 3 + (1 + 2 + 3) = 9 values. They are
// stored as read, with no test here that the proportions sum to 1.
void readpara(State& s, int g, FreeReader& data) {
    const int p = s.natt;
    const std::size_t pp = s.pp();
    std::string what;
    for (int k = 0; k < g; ++k) {
        const std::string group = std::to_string(k + 1);
        what = "the mean of group " + group;
        data.read_reals(std::span<double>(s.xmu.data() + static_cast<std::size_t>(k) * p,
                                          static_cast<std::size_t>(p)),
                        what);
        parameter_part_line(ParameterPart::mean, k + 1);
        double* cov = s.xvar.data() + static_cast<std::size_t>(k) * pp;
        for (int i = 0; i < p; ++i) {
            what = "row " + std::to_string(i + 1) + " of the covariance matrix of group " + group;
            // Row i of the lower triangle, elements (i, 0..i), is contiguous in packed storage.
            data.read_reals(std::span<double>(cov + ic(i, 0), static_cast<std::size_t>(i) + 1), what);
        }
        parameter_part_line(ParameterPart::covariance, k + 1);
    }
    data.read_reals(std::span<double>(s.t.data(), static_cast<std::size_t>(g)),
                    "the mixing proportions");
    parameter_part_line(ParameterPart::proportions, 0);
    parameter_part_line(ParameterPart::all, 0);
}

// The group number is 1-based and is printed for the mean and covariance parts only; readpara
// passes 0 for the others.
void parameter_part_line(ParameterPart part, int group) {
    switch (part) {
        case ParameterPart::mean: console_and_report(Record() << "  - Read in mean for group " << group); return;
        case ParameterPart::covariance:
            console_and_report(Record() << "  - Read in covariance matrix for group " << group);
            return;
        case ParameterPart::proportions: console_and_report(Record() << "  - Read in mixing proportions"); return;
        case ParameterPart::all: console_and_report(Record() << " - Read in of parameters sucessful"); return;
        case ParameterPart::allocation: console_and_report(Record() << " - Read in of allocation sucessful"); return;
    }
}

void readalloc(State& s, std::span<const int> ialloc, int g) {
    const int p = s.natt;
    const std::size_t pp = s.pp();
    const std::size_t gs = static_cast<std::size_t>(g > 0 ? g : 0);
    std::vector<int> count(gs, 0);
    std::fill(s.xmu.begin(), s.xmu.end(), 0.0);
    std::fill(s.xvar.begin(), s.xvar.end(), 0.0);

    const int n = s.nind;
    // Observations beyond the end of the label list, and labels beyond n, are ignored.
    const int labelled = std::min(n, static_cast<int>(ialloc.size()));
    for (int i = 0; i < labelled; ++i) {
        const int k = ialloc[static_cast<std::size_t>(i)] - 1;
        if (k >= 0 && k < g) ++count[static_cast<std::size_t>(k)];  // a label with no component: left out
    }
    // The sums of the observations and of their products by group, in the
    // fixed blocks of the program's other sums over the observations: the
    // g means' sums first, then the g packed triangles.
    const std::size_t width = gs * (static_cast<std::size_t>(p) + pp);
    // Formed in double so that a large product cannot overflow an integer type.
    const double work = static_cast<double>(labelled) * (static_cast<double>(p) + static_cast<double>(pp));
    const int threads = work_threads(work, labelled, s.exec);
    BlockSums sums;
    sums.size(width, threads);
    block_sums(threads, labelled, sums, [&](int, int j0, int nb, double* part) {
        for (int i = j0; i < j0 + nb; ++i) {
            const int k = ialloc[static_cast<std::size_t>(i)] - 1;
            // Must leave out the same labels as the counting loop above, or the sums would be
            // divided by the wrong nk.
            if (k < 0 || k >= g) continue;
            const double* xi = s.row(i);
            double* mu = part + static_cast<std::size_t>(k) * p;
            // With g = 2, p = 3 and pp = 6, the second group's mean sums start at 3 and its
            // triangle at 2 * 3 + 6 = 12, of a width of 18.
            double* cov = part + gs * p + static_cast<std::size_t>(k) * pp;
            for (int j = 0; j < p; ++j) {
                mu[j] += xi[j];
                double* covj = cov + ic(j, 0);
                for (int l = 0; l <= j; ++l) covj[l] += xi[j] * xi[l];
            }
        }
    }, AddAll{width});
    if (g > 0) {
        std::copy_n(sums.total.data(), gs * p, s.xmu.data());
        std::copy_n(sums.total.data() + gs * p, gs * pp, s.xvar.data());
    }

    for (int k = 0; k < g; ++k) {
        const double nk = static_cast<double>(count[static_cast<std::size_t>(k)]);
        // The divisor is all n observations, so any left out above make the proportions sum to
        // less than 1.
        s.t[static_cast<std::size_t>(k)] = nk / static_cast<double>(n);
        double* mu = s.xmu.data() + static_cast<std::size_t>(k) * p;
        double* cov = s.xvar.data() + static_cast<std::size_t>(k) * pp;
        for (int j = 0; j < p; ++j) {
            mu[j] /= nk;
            double* covj = cov + ic(j, 0);
            // The divisor is nk, not nk - 1. Since l <= j, mu[l] and mu[j] are already means here,
            // so the division of mu[j] has to come first. Values 1 and 3 give mean 2 and product
            // sum 10, hence (10 - 2 * 2 * 2) / 2 = 1.
            for (int l = 0; l <= j; ++l) covj[l] = (covj[l] - mu[l] * mu[j] * nk) / nk;
        }
    }
}

// True only if each label lies in 1..g and each group has a member, which gives readalloc a
// nonzero nk to divide by.
bool check_partition(std::span<const int> ialloc, int g) {
    for (std::size_t i = 0; i < ialloc.size(); ++i) {
        if (ialloc[i] < 1 || ialloc[i] > g) {
            console_and_report(Record() << "Observation " + std::to_string(i + 1) +
                                               " has group label " + std::to_string(ialloc[i]) +
                                               "; labels must lie in 1 to " + std::to_string(g));
            return false;
        }
    }
    std::vector<int> count(static_cast<std::size_t>(g > 0 ? g : 0), 0);
    // Indexing without a test relies on the range loop above having returned for any label outside
    // 1..g.
    for (int label : ialloc) ++count[static_cast<std::size_t>(label) - 1];
    for (int k = 0; k < g; ++k) {
        if (count[static_cast<std::size_t>(k)] == 0) {
            console_and_report(Record() << "Group " + std::to_string(k + 1) +
                                               " of the initial partition has no members");
            return false;
        }
    }
    return true;
}

}  // namespace torva
