// The library against the dialogue: for end-to-end case folders whose answers
// the library can express, the same data and settings give, through the line
// sink, exactly the lines of the dialogue's result script, model file,
// bootstrap file, report (after its header) and console (after the data are
// read), and the returned values are the numbers of the result script.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "library/library_support.h"

namespace {

using namespace torva_library_test;

// The numbers after the data: a partition, or stored parameters of g groups.
using Rest = std::vector<double>;

// The first n values are the labels, converted from double to int; rest must hold at least n, and
// anything after them is ignored.
std::vector<int> partition_of(const Rest& rest, int n) {
    return std::vector<int>(rest.begin(), rest.begin() + n);
}

// Consumes rest in file order: for each group p means, then the lower triangle of its covariance
// row by row, and after the last group the g weights. With g = 2 and p = 3 that is 2 * (3 + 6) + 2
// = 20 values, the weights being the last two.
torva::StoredParameters parameters_of(const Rest& rest, int g, int p) {
    torva::StoredParameters sp;
    std::size_t k = 0;
    sp.covariances.assign(static_cast<std::size_t>(g) * p * p, 0.0);
    for (int i = 0; i < g; ++i) {
        for (int c = 0; c < p; ++c) sp.means.push_back(rest[k++]);
        for (int r = 0; r < p; ++r)
            for (int c = 0; c <= r; ++c) {
                // One value is read and stored at both mirrored places of the full p by p matrix.
                // For p = 3, group i = 1, r = 2, c = 0 these are elements 15 and 11; on the
                // diagonal both writes hit the same element.
                const double v = rest[k++];
                sp.covariances[(static_cast<std::size_t>(i) * p + r) * p + c] = v;
                sp.covariances[(static_cast<std::size_t>(i) * p + c) * p + r] = v;
            }
    }
    for (int i = 0; i < g; ++i) sp.weights.push_back(rest[k++]);
    return sp;
}

struct Case {
    const char* folder;
    const char* data;
    int n, columns;
    std::vector<int> pick;  // 0-based columns used, empty for all
    int replications;       // -1: a fit, else the bootstrap with this many
    std::function<void(torva::FitRequest&, const Rest&, int p)> set;
};

// Starts from the dialogue's request and pins the range to a single g. It returns a whole request,
// so a setter assigns it first and then changes members; assigning it later would wipe those
// changes.
torva::FitRequest base(int g, int q, torva::Covariance cov) {
    torva::FitRequest spec = torva::dialogue_request();
    spec.g_min = spec.g_max = g;
    spec.q = q;
    spec.covariance = cov;
    return spec;
}

// A function-local static is built on the first call, which matters because the suite
// instantiation below calls cases() during static initialisation. The setters run only inside the
// test body, once the data have been read.
const std::vector<Case>& cases() {
    using torva::Covariance;
    using torva::NuOption;
    static const std::vector<Case> all = {
        {"mode1_auto_normal", "small.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest&, int) {
             s = base(2, 1, Covariance::unrestricted);
             s.common_d = true;
             s.search = {2, 50.0, 2, torva::LoadingsInit::eigen, {1, 2, 3}};
         }},
        {"feature_partition_equal_cov", "pair.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest& rest, int) {
             s = base(2, 1, Covariance::equal);
             s.start = torva::StartKind::partition;
             s.partition = partition_of(rest, 20);
         }},
        {"feature_parameters_unrestricted_cov", "pair.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest& rest, int p) {
             s = base(2, 2, Covariance::unrestricted);
             s.start = torva::StartKind::parameters;
             s.parameters = parameters_of(rest, 2, p);
         }},
        {"parameters_nu_fixed", "params.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest& rest, int p) {
             s = base(2, 1, Covariance::equal);
             s.start = torva::StartKind::parameters;
             s.parameters = parameters_of(rest, 2, p);
             s.distribution = torva::Distribution::t;
             s.nu_option = NuOption::fixed;
             s.nu = {6.0, 9.0};
         }},
        {"parameters_nu_moments", "params.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest& rest, int p) {
             s = base(2, 1, Covariance::unrestricted);
             s.start = torva::StartKind::parameters;
             s.parameters = parameters_of(rest, 2, p);
             s.distribution = torva::Distribution::t;
             s.nu_option = NuOption::moments;
         }},
        {"partition_nu_moments", "part.dat", 20, 3, {}, -1,
         [](torva::FitRequest& s, const Rest& rest, int) {
             s = base(2, 1, Covariance::unrestricted);
             s.common_d = true;
             s.start = torva::StartKind::partition;
             s.partition = partition_of(rest, 20);
             s.distribution = torva::Distribution::t;
             s.nu_option = NuOption::moments;
         }},
        {"mode2_range_subset_scale", "small.dat", 20, 3, {2, 0}, -1,
         [](torva::FitRequest& s, const Rest&, int) {
             s = base(1, 1, Covariance::unrestricted);
             // base() set both ends of the range to 1; raising g_max makes the request cover g = 1
             // and 2, on the third and first columns in that order.
             s.g_max = 2;
             s.scale = true;
             s.distribution = torva::Distribution::t;
             s.nu_option = NuOption::fixed;
             s.nu = {4.0};
             s.search = {2, 100.0, 1, torva::LoadingsInit::random, {0, 0, 0}};
         }},
        {"mode3_bootstrap", "small.dat", 20, 3, {}, 1,
         [](torva::FitRequest& s, const Rest&, int) {
             s = base(1, 1, Covariance::equal);
             s.distribution = torva::Distribution::t;
             s.nu_option = NuOption::common;
             s.nu = {10.0};
             s.search = {1, 100.0, 1, torva::LoadingsInit::eigen, {5, 6, 7}};
         }},
    };
    return all;
}

class DialogueAgreement : public ::testing::TestWithParam<std::size_t> {};

// An ASSERT here returns from this helper only, so the test goes on to compare the remaining
// streams after a mismatch. Equal sizes are asserted first, which keeps got[k] in range.
void expect_lines(const std::vector<std::string>& want, const std::vector<std::string>& got,
                  const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what << ": line counts differ";
    for (std::size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(want[k], got[k]) << what << ", line " << k + 1;
}

// The result-script numbers of one fit: proportions, means, specific
// variances and loadings, in the script's order.
std::vector<double> script_numbers(const torva::Mixture& m) {
    std::vector<double> v = m.weights;
    v.insert(v.end(), m.means.begin(), m.means.end());
    v.insert(v.end(), m.specific_variances.begin(), m.specific_variances.end());
    v.insert(v.end(), m.loadings.begin(), m.loadings.end());
    return v;
}

TEST_P(DialogueAgreement, SameLinesAndSameNumbers) {
    const Case& c = cases()[GetParam()];
    const fs::path folder = cases_dir() / c.folder;
    const std::vector<double> values = numbers(folder / c.data);
    std::size_t used = 0;
    const torva::Dataset data = dataset(values, c.n, c.columns, c.pick, used);
    // used is where dataset() stopped consuming values, so rest begins with the partition or the
    // stored parameters when the case has them.
    const Rest rest(values.begin() + static_cast<std::ptrdiff_t>(used), values.end());
    torva::FitRequest spec = torva::dialogue_request();
    c.set(spec, rest, data.p);

    LineLog log;
    torva::Callbacks cb;
    cb.lines = log.sink();
    std::vector<const torva::FitOutcome*> fits;
    // Declared outside the branches because fits keeps pointers into run or boot until the
    // comparisons at the end.
    torva::RunResult run;
    torva::BootstrapResult boot;
    if (c.replications < 0) {
        run = torva::fit(data, spec, cb);
        // Taken by reference so that the address is that of the element in run.fits, not of a loop
        // copy.
        for (const auto& f : run.fits) fits.push_back(&f);
    } else {
        boot = torva::bootstrap_lrt(data, spec, c.replications, cb);
        fits = {&boot.fit_g, &boot.fit_g1};
    }

    const fs::path want = folder / "expected";
    expect_lines(lines_of(torva_e2e::slurp(want / "run.m")), log[torva::Stream::result_script], "result script");
    expect_lines(lines_of(torva_e2e::slurp(want / "run.model")), log[torva::Stream::model_file], "model file");
    expect_lines(after_header(lines_of(torva_e2e::slurp(want / "run.out"))), log[torva::Stream::report], "report");
    expect_lines(after_line(lines_of(torva_e2e::slurp(want / "stdout")), "  - Read in of data sucessful"),
                 log[torva::Stream::console], "console");
    if (c.replications >= 0) expect_lines(lines_of(torva_e2e::slurp(want / "boot.txt")), log[torva::Stream::bootstrap_file], "bootstrap file");

    // The values returned are the script's numbers, fit after fit.
    const std::vector<double> script = numbers(want / "run.m");
    // k is not reset between fits: the script holds their numbers one fit after another.
    std::size_t k = 0;
    for (const torva::FitOutcome* f : fits) {
        ASSERT_FALSE(f->skipped);
        for (double v : script_numbers(f->model)) {
            ASSERT_LT(k, script.size());
            // Exact equality on parsed decimals: the script has to carry enough digits to give
            // back the same double.
            EXPECT_EQ(script[k], v) << "script number " << k + 1;
            ++k;
        }
    }
    if (c.replications < 0) {
        // For a plain fit no script number may be left over once every outcome has been walked.
        EXPECT_EQ(k, script.size());
    } else {
        // -2 log Lambda of the data, as the bootstrap file prints it (9 digits).
        const std::vector<std::string> boot_lines = lines_of(torva_e2e::slurp(want / "boot.txt"));
        const std::vector<std::string> unsorted = after_line(boot_lines, " *****UNSORTED OUTPUT*****");
        ASSERT_GE(unsorted.size(), 2u);
        // The second line after the heading holds the statistic behind its colon; strtod stops at
        // whatever follows the number.
        const std::string& original = unsorted[1];
        const double printed = std::strtod(original.substr(original.find(':') + 1).c_str(), nullptr);
        // Rounding to nine significant digits moves a value by at most 5e-9 of its size, so 1e-8
        // accepts the printed form and little more.
        EXPECT_NEAR(printed, boot.statistic, 1e-8 * std::abs(printed));
        EXPECT_EQ(boot.replicates.size(), static_cast<std::size_t>(c.replications));
    }
}

// The parameter is an index into cases(). Folder names serve as test names, which GoogleTest
// requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DialogueAgreement, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(cases()[info.param].folder);
                         });

}  // namespace
