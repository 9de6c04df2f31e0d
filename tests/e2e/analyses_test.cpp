// End-to-end checks of the three analyses on the bundled data sets, through the
// built binary: each test writes an answer file, runs torva in a fresh
// directory, and parses the report, the result script (.m), the model file and
// the bootstrap file it leaves there. The checks are properties of a correct
// fit (the true grouping of well-separated groups, the smallest weights on
// gross outliers, the shape of every output block, equal loadings under equal
// covariance matrices, ...) rather than stored digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/run_binary.h"
#include "support/answers.h"
#include "support/text_lines.h"

namespace {

using torva::testing::lines_of;

namespace fs = std::filesystem;
using torva_e2e::make_work_dir;
using torva_e2e::run_in;
using torva_e2e::slurp;
using torva_e2e::source_root;
using torva_e2e::torva_binary;
using torva_e2e::write_file;

using Row = std::vector<double>;
using Table = std::vector<Row>;

// ---------------------------------------------------------------------------
// The dialogue: one answer per line, in the order the program asks.

struct Dialogue {
    int analysis = 1;  // menu answer: 1 one g, 2 a range of g, 3 bootstrap
    std::string data;  // data file in the run directory
    int rows = 0;
    int cols = 0;
    int q = 1;
    int g = 2;     // analyses 1 and 3
    int gmin = 1;  // analysis 2
    int gmax = 3;
    int nboot = 0;  // analysis 3
    int ncov = 2;
    int istart = 3;
    int d_option = 0;   // asked when ncov is 2 and istart is 1 or 3
    int nu_option = 0;  // 0: normal components; 1 to 4: t components with that option
    double nu = 10.0;   // the value typed for every NU the dialogue asks
    int nrand = 3;
    int psub = 50;
    int nkmean = 3;
    int loadings = 0;
    std::array<int, 3> seeds{11, 22, 33};

    // Components of the first fit, for which the dialogue asks NU values.
    int first_g() const { return analysis == 2 ? gmin : g; }
};

std::string answers(const Dialogue& d) {
    torva::testing::Answers a;
    a.mode = std::to_string(d.analysis);
    a.data = d.data;
    a.rows = std::to_string(d.rows);
    a.cols = a.use = std::to_string(d.cols);
    a.factors = std::to_string(d.q);
    a.groups = std::to_string(d.analysis == 2 ? d.gmin : d.g);
    a.gmax = std::to_string(d.gmax);
    a.nboot = std::to_string(d.nboot);
    a.ncov = std::to_string(d.ncov);
    a.start = std::to_string(d.istart);
    a.dopt = std::to_string(d.d_option);
    if (d.nu_option != 0) {
        a.tdist = "y";
        a.nuopt = std::to_string(d.nu_option);
        std::ostringstream nu;
        nu << d.nu;
        a.nus.assign(static_cast<std::size_t>(d.nu_option == 3 ? 1 : d.first_g()), nu.str());
    }
    a.nrand = std::to_string(d.nrand);
    a.psub = std::to_string(d.psub);
    a.nkmean = std::to_string(d.nkmean);
    a.loadings = std::to_string(d.loadings);
    a.seeds = {std::to_string(d.seeds[0]), std::to_string(d.seeds[1]), std::to_string(d.seeds[2])};
    return a.text();
}

// ---------------------------------------------------------------------------
// One run of the binary.

struct Outputs {
    int status = -1;
    std::string report, script, model, boot, side, out, err;
};

std::string example(const std::string& name) { return slurp(source_root() / "examples" / name); }

// Runs torva with the answers of `d` in a fresh directory holding `files`
// (name, contents); the data file is copied from examples/ when `files` does
// not supply it.
Outputs run_torva(const Dialogue& d, std::vector<std::pair<std::string, std::string>> files = {},
                  const torva_e2e::EnvList& env = {}) {
    Outputs o;
    const fs::path binary = torva_binary();
    if (binary.empty()) {
        ADD_FAILURE() << "TORVA_BINARY must name the built torva";
        return o;
    }
    const fs::path work = make_work_dir("torva_analyses");
    if (work.empty()) {
        ADD_FAILURE() << "cannot create a working directory";
        return o;
    }
    const bool has_data = std::any_of(files.begin(), files.end(),
                                      [&](const auto& f) { return f.first == d.data; });
    if (!has_data) files.emplace_back(d.data, example(d.data));
    for (const auto& [name, text] : files) write_file(work / name, text);
    write_file(work / "answers.txt", answers(d));

    o.status = run_in(binary, work, "answers.txt", env);
    o.report = slurp(work / "run.out");
    o.script = slurp(work / "run.m");
    o.model = slurp(work / "run.model");
    o.boot = slurp(work / "boot.txt");
    o.side = slurp(work / "fort.40");
    o.out = slurp(work / ".stdout");
    o.err = slurp(work / ".stderr");
    fs::remove_all(work);
    return o;
}

// ---------------------------------------------------------------------------
// Parsing.

// The numbers of a line of blank-separated values; a token that is not a
// number, or a value that is not finite, fails the test.
Row reals(const std::string& line, const std::string& where) {
    Row values;
    std::istringstream in(line);
    for (std::string tok; in >> tok;) {
        char* end = nullptr;
        const double v = std::strtod(tok.c_str(), &end);
        if (end == tok.c_str() || *end != '\0') {
            ADD_FAILURE() << where << ": \"" << tok << "\" is not a number in line \"" << line << "\"";
            continue;
        }
        if (!std::isfinite(v)) ADD_FAILURE() << where << ": non-finite value in line \"" << line << "\"";
        values.push_back(v);
    }
    return values;
}

Table table(const std::string& text, const std::string& where) {
    Table t;
    for (const auto& line : lines_of(text)) t.push_back(reals(line, where));
    return t;
}

Table read_matrix(const std::string& text) { return table(text, "data file"); }

std::vector<int> read_labels(const std::string& text) {
    std::vector<int> labels;
    for (const auto& row : table(text, "labels"))
        for (double v : row) labels.push_back(static_cast<int>(v));
    return labels;
}

// The sections a final fit writes to the report after "UU here".
struct FitReport {
    Table scores;  // g x n lines of q factor scores
    std::vector<int> grouping;
    std::vector<int> counts;
    Table posterior;
    Table weights;
};

std::vector<FitReport> final_fits(const std::string& report, int n) {
    std::vector<FitReport> fits;
    const auto lines = lines_of(report);
    std::size_t i = 0;
    // The n lines after line i, as rows of numbers.
    auto take_rows = [&](Table& rows, const char* what) {
        for (int j = 0; j < n && i + 1 < lines.size(); ++j) rows.push_back(reals(lines[++i], what));
    };
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l == " UU here") {
            fits.emplace_back();
        } else if (fits.empty()) {
            continue;
        } else if (fits.back().posterior.empty() && l != " Posterior Probabilities") {
            fits.back().scores.push_back(reals(l, "factor scores"));
        } else if (l == " Posterior Probabilities") {
            take_rows(fits.back().posterior, "posterior");
        } else if (l == " Implied Grouping") {
            while (i + 1 < lines.size() && lines[i + 1] != " Number in each group") {
                for (double v : reals(lines[++i], "grouping")) fits.back().grouping.push_back(static_cast<int>(v));
            }
            if (i + 2 < lines.size()) {
                i += 2;
                for (double v : reals(lines[i], "counts")) fits.back().counts.push_back(static_cast<int>(v));
            }
        } else if (l == " Weights") {
            take_rows(fits.back().weights, "weights");
        }
    }
    return fits;
}

// Fitted parameters as the result script or the model file hold them.
struct Params {
    Row t;
    Table mu;                   // g x p
    Table d;                    // g x p
    std::vector<Table> b;       // g x (p x q)
};

::testing::AssertionResult row_width(const Table& rows, std::size_t at, std::size_t want, const char* what) {
    if (at >= rows.size()) return ::testing::AssertionFailure() << what << ": missing line " << at + 1;
    if (rows[at].size() != want) {
        return ::testing::AssertionFailure() << what << ": line " << at + 1 << " holds " << rows[at].size()
                                             << " values, expected " << want;
    }
    return ::testing::AssertionSuccess();
}

// One result block of the result script from line `pos`: the g proportions,
// g mean lines, g x p lines of one specific variance, g x p loadings lines of q.
::testing::AssertionResult script_block(const Table& rows, std::size_t& pos, int g, int p, int q, Params& m) {
    m = Params{};
    auto r = row_width(rows, pos, g, "result script (proportions)");
    if (!r) return r;
    m.t = rows[pos++];
    for (int i = 0; i < g; ++i) {
        if (!(r = row_width(rows, pos, p, "result script (means)"))) return r;
        m.mu.push_back(rows[pos++]);
    }
    m.d.assign(g, Row{});
    for (int i = 0; i < g; ++i) {
        for (int k = 0; k < p; ++k) {
            if (!(r = row_width(rows, pos, 1, "result script (specific variances)"))) return r;
            m.d[i].push_back(rows[pos++][0]);
        }
    }
    m.b.assign(g, Table{});
    for (int i = 0; i < g; ++i) {
        for (int k = 0; k < p; ++k) {
            if (!(r = row_width(rows, pos, q, "result script (loadings)"))) return r;
            m.b[i].push_back(rows[pos++]);
        }
    }
    return ::testing::AssertionSuccess();
}

// One model-file block from line `pos`: per component a mean line, p loadings
// lines of q and a line of p specific variances; then the g proportions.
::testing::AssertionResult model_block(const Table& rows, std::size_t& pos, int g, int p, int q, Params& m) {
    m = Params{};
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    for (int i = 0; i < g; ++i) {
        if (!(r = row_width(rows, pos, p, "model file (means)"))) return r;
        m.mu.push_back(rows[pos++]);
        m.b.emplace_back();
        for (int k = 0; k < p; ++k) {
            if (!(r = row_width(rows, pos, q, "model file (loadings)"))) return r;
            m.b.back().push_back(rows[pos++]);
        }
        if (!(r = row_width(rows, pos, p, "model file (specific variances)"))) return r;
        m.d.push_back(rows[pos++]);
    }
    if (!(r = row_width(rows, pos, g, "model file (proportions)"))) return r;
    m.t = rows[pos++];
    return ::testing::AssertionSuccess();
}

// The only block of a file that must hold exactly one.
template <class Reader>
::testing::AssertionResult single_block(Reader read, const std::string& text, const char* what, int g, int p,
                                        int q, Params& m) {
    const Table rows = table(text, what);
    std::size_t pos = 0;
    auto r = read(rows, pos, g, p, q, m);
    if (!r) return r;
    if (pos != rows.size()) {
        return ::testing::AssertionFailure() << what << ": " << rows.size() - pos << " lines after the block";
    }
    return r;
}

// Two partitions that agree up to the numbering of the groups.
::testing::AssertionResult same_partition(const std::vector<int>& got, const std::vector<int>& truth) {
    if (got.size() != truth.size()) {
        return ::testing::AssertionFailure() << got.size() << " group numbers, expected " << truth.size();
    }
    std::map<int, int> to_truth, from_truth;
    for (std::size_t j = 0; j < got.size(); ++j) {
        const auto a = to_truth.emplace(got[j], truth[j]).first;
        const auto b = from_truth.emplace(truth[j], got[j]).first;
        if (a->second != truth[j] || b->second != got[j]) {
            return ::testing::AssertionFailure() << "observation " << j + 1 << " is in group " << got[j]
                                                 << " with true label " << truth[j]
                                                 << ", which breaks the one-to-one match of the groups";
        }
    }
    return ::testing::AssertionSuccess();
}

// The sections of one final fit agree with each other and have their shapes:
// g x n score lines of q values, posterior rows that sum to 1, each
// observation grouped into its most probable component (ties to the lower
// number), counts that tally the grouping, n weight rows of g values.
::testing::AssertionResult consistent_fit(const FitReport& f, int n, int g, int q) {
    auto fail = [] { return ::testing::AssertionFailure(); };
    const auto un = static_cast<std::size_t>(n), ug = static_cast<std::size_t>(g);
    if (f.scores.size() != un * ug) return fail() << f.scores.size() << " score lines, expected " << n * g;
    for (const Row& s : f.scores)
        if (s.size() != static_cast<std::size_t>(q)) return fail() << "a score line holds " << s.size() << " values";
    if (f.posterior.size() != un) return fail() << f.posterior.size() << " posterior rows, expected " << n;
    if (f.grouping.size() != un) return fail() << f.grouping.size() << " group numbers, expected " << n;
    if (f.weights.size() != un) return fail() << f.weights.size() << " weight rows, expected " << n;
    if (f.counts.size() != ug) return fail() << f.counts.size() << " group counts, expected " << g;
    std::vector<int> tally(ug, 0);
    for (std::size_t j = 0; j < un; ++j) {
        const Row& p = f.posterior[j];
        if (p.size() != ug || f.weights[j].size() != ug) return fail() << "observation " << j + 1 << ": row widths";
        const double sum = std::accumulate(p.begin(), p.end(), 0.0);
        if (std::fabs(sum - 1.0) > 1e-9) return fail() << "observation " << j + 1 << ": posterior sums to " << sum;
        const auto best = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin()) + 1;
        if (f.grouping[j] != best) {
            return fail() << "observation " << j + 1 << " grouped into " << f.grouping[j] << ", most probable " << best;
        }
        ++tally[static_cast<std::size_t>(best - 1)];
    }
    if (tally != f.counts) return fail() << "the group counts do not tally the grouping";
    return ::testing::AssertionSuccess();
}

int count_lines(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// ---------------------------------------------------------------------------
// Data sets and stored starts.

const int kThreeN = 150;
const int kThreeP = 4;

Dialogue three_groups(int g = 3) {
    Dialogue d;
    d.data = "three_groups.dat";
    d.rows = kThreeN;
    d.cols = kThreeP;
    d.g = g;
    return d;
}

std::vector<int> three_groups_labels() { return read_labels(example("three_groups_labels.txt")); }

// Means and covariance matrices (divisor n_k) of the groups of a partition,
// written in the layout of stored starting parameters, then the proportions.
std::string parameters_from(const Table& x, const std::vector<int>& labels, int g) {
    const std::size_t p = x.front().size();
    std::ostringstream out;
    out << std::setprecision(10);
    Row props;
    for (int k = 1; k <= g; ++k) {
        Row mu(p, 0.0);
        int n = 0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (labels[j] != k) continue;
            ++n;
            for (std::size_t a = 0; a < p; ++a) mu[a] += x[j][a];
        }
        for (double& v : mu) v /= n;
        for (double v : mu) out << v << " ";
        out << "\n";
        for (std::size_t a = 0; a < p; ++a) {
            for (std::size_t b = 0; b <= a; ++b) {
                double s = 0.0;
                for (std::size_t j = 0; j < x.size(); ++j) {
                    if (labels[j] == k) s += (x[j][a] - mu[a]) * (x[j][b] - mu[b]);
                }
                out << s / n << " ";
            }
            out << "\n";
        }
        props.push_back(static_cast<double>(n) / static_cast<double>(x.size()));
    }
    for (double v : props) out << v << " ";
    out << "\n";
    return out.str();
}

std::string partition_text(const std::vector<int>& labels) {
    std::ostringstream out;
    for (std::size_t j = 0; j < labels.size(); ++j) out << labels[j] << ((j + 1) % 20 == 0 ? "\n" : " ");
    out << "\n";
    return out.str();
}

// The data file of `d` with the stored start its initialisation needs.
std::vector<std::pair<std::string, std::string>> stored_start(const Dialogue& d, const std::vector<int>& labels) {
    const std::string data = example(d.data);
    if (d.istart == 1) return {{d.data, data + partition_text(labels)}};
    if (d.istart == 2) return {{d.data, data + parameters_from(read_matrix(data), labels, d.first_g())}};
    return {};
}

// ---------------------------------------------------------------------------
// Degrees of freedom seen through the weights. The weight of observation j in
// a t component is (nu + p) / (delta_j + nu), delta_j its Mahalanobis distance
// under the component's covariance B B' + D, so 1/u is a straight line in
// delta with slope 1/(nu + p). The fit of that line over all observations
// recovers nu from the printed weights and the fitted parameters. (The
// weights come from the last M-step, with distances under the B and D that
// the outputs hold but under means one M-step older than the printed ones; on
// a converged fit the recovered nu is good to about 1e-4 relative.)

Table inverse(Table a) {
    const std::size_t n = a.size();
    Table inv(n, Row(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        std::swap(a[c], a[piv]);
        std::swap(inv[c], inv[piv]);
        const double d = a[c][c];
        for (std::size_t k = 0; k < n; ++k) {
            a[c][k] /= d;
            inv[c][k] /= d;
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (std::size_t k = 0; k < n; ++k) {
                a[r][k] -= f * a[c][k];
                inv[r][k] -= f * inv[c][k];
            }
        }
    }
    return inv;
}

// nu of component i recovered from the weights of a fit.
double recovered_nu(const Table& x, const Params& m, const Table& weights, std::size_t i) {
    const std::size_t p = m.mu[i].size();
    Table sigma(p, Row(p, 0.0));
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) {
            for (std::size_t l = 0; l < m.b[i][a].size(); ++l) sigma[a][b] += m.b[i][a][l] * m.b[i][b][l];
        }
        sigma[a][a] += m.d[i][a];
    }
    const Table s = inverse(sigma);
    double sd = 0.0, sy = 0.0, sdd = 0.0, sdy = 0.0;
    const double n = static_cast<double>(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        double delta = 0.0;
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = 0; b < p; ++b) delta += (x[j][a] - m.mu[i][a]) * s[a][b] * (x[j][b] - m.mu[i][b]);
        const double y = 1.0 / weights[j][i];
        sd += delta;
        sy += y;
        sdd += delta * delta;
        sdy += delta * y;
    }
    const double slope = (n * sdy - sd * sy) / (n * sdd - sd * sd);
    return 1.0 / slope - static_cast<double>(p);
}

// ---------------------------------------------------------------------------
// Analysis 1, automatic starts: three well-separated groups are found.

class ThreeGroupsAuto : public ::testing::TestWithParam<int> {};

TEST_P(ThreeGroupsAuto, ImpliedGroupingIsTheTrueGrouping) {
    Dialogue d = three_groups();
    d.q = GetParam();
    d.nrand = 3;
    d.nkmean = 3;
    const Outputs o = run_torva(d);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto fits = final_fits(o.report, kThreeN);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_TRUE(consistent_fit(fits[0], kThreeN, 3, d.q));
    EXPECT_TRUE(same_partition(fits[0].grouping, three_groups_labels()));
    EXPECT_EQ(fits[0].counts, (std::vector<int>{50, 50, 50}));
    Params m;
    EXPECT_TRUE(single_block(script_block, o.script, "result script", 3, kThreeP, d.q, m));
    EXPECT_TRUE(single_block(model_block, o.model, "model file", 3, kThreeP, d.q, m));
}

INSTANTIATE_TEST_SUITE_P(Factors, ThreeGroupsAuto, ::testing::Values(1, 2),
                         [](const auto& info) { return "q" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// The same answers, seeds included, give the same files byte for byte: run
// again with one thread, and with a team of four.

struct Repro {
    const char* name;
    Dialogue d;
};

void PrintTo(const Repro& r, std::ostream* os) { *os << r.name; }

class Reproducible : public ::testing::TestWithParam<Repro> {};

TEST_P(Reproducible, SameAnswersGiveIdenticalFiles) {
    const Dialogue& d = GetParam().d;
    const Outputs a = run_torva(d, {}, {{"OMP_NUM_THREADS", "1"}});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_FALSE(a.report.empty());
    ASSERT_FALSE(a.script.empty());
    ASSERT_FALSE(a.model.empty());
    for (const char* threads : {"1", "4"}) {
        const Outputs b = run_torva(d, {}, {{"OMP_NUM_THREADS", threads}});
        ASSERT_EQ(b.status, 0) << b.err;
        const std::string with = std::string(" with ") + threads + " thread(s) in the second run";
        EXPECT_TRUE(a.report == b.report) << "report differs" << with;
        EXPECT_TRUE(a.script == b.script) << "result script differs" << with;
        EXPECT_TRUE(a.model == b.model) << "model file differs" << with;
        EXPECT_TRUE(a.boot == b.boot) << "bootstrap file differs" << with;
        EXPECT_TRUE(a.out == b.out) << "console output differs" << with;
    }
}

Repro repro_normal() {
    Dialogue d = three_groups();
    d.q = 2;
    return {"normal_three_groups", d};
}

Repro repro_t_random_loadings() {
    Dialogue d;
    d.data = "outliers.dat";
    d.rows = 104;
    d.cols = 3;
    d.g = 2;
    d.nu_option = 2;
    d.d_option = 1;
    d.loadings = 1;
    d.psub = 30;
    d.seeds = {7, 8, 9};
    return {"t_outliers_random_loadings", d};
}

Repro repro_bootstrap() {
    Dialogue d;
    d.analysis = 3;
    d.data = "two_groups.dat";
    d.rows = 200;
    d.cols = 3;
    d.g = 1;
    d.nboot = 3;
    d.nrand = 2;
    d.nkmean = 2;
    return {"bootstrap_two_groups", d};
}

INSTANTIATE_TEST_SUITE_P(Runs, Reproducible,
                         ::testing::Values(repro_normal(), repro_t_random_loadings(), repro_bootstrap()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Gross outliers get the smallest t-weights; normal components weigh 1.

Dialogue outliers(int nu_option) {
    Dialogue d;
    d.data = "outliers.dat";
    d.rows = 104;
    d.cols = 3;
    d.g = 2;
    d.nu_option = nu_option;
    d.nu = 10.0;
    return d;
}

TEST(Outliers, TComponentsGiveTheOutliersTheFourSmallestWeights) {
    const Outputs o = run_torva(outliers(2));
    ASSERT_EQ(o.status, 0) << o.err;
    const auto fits = final_fits(o.report, 104);
    ASSERT_EQ(fits.size(), 1u);
    const FitReport& f = fits[0];
    ASSERT_TRUE(consistent_fit(f, 104, 2, 1));
    std::vector<double> own(104), least(104);
    for (std::size_t j = 0; j < 104; ++j) {
        ASSERT_EQ(f.weights[j].size(), 2u) << "weights of observation " << j + 1;
        own[j] = f.weights[j][static_cast<std::size_t>(f.grouping[j] - 1)];
        least[j] = *std::min_element(f.weights[j].begin(), f.weights[j].end());
    }
    for (const auto* w : {&own, &least}) {
        std::vector<std::size_t> order(104);
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return (*w)[a] < (*w)[b]; });
        std::vector<std::size_t> smallest(order.begin(), order.begin() + 4);
        std::sort(smallest.begin(), smallest.end());
        EXPECT_EQ(smallest, (std::vector<std::size_t>{100, 101, 102, 103}))
            << (w == &own ? "weight in the own group" : "smallest weight over components");
    }
    // The two real groups are found apart from the outliers.
    std::vector<int> first100(f.grouping.begin(), f.grouping.begin() + 100);
    std::vector<int> truth(100, 1);
    std::fill(truth.begin() + 50, truth.end(), 2);
    EXPECT_TRUE(same_partition(first100, truth));
}

TEST(Outliers, NormalComponentsWeighEveryObservationOne) {
    const Outputs o = run_torva(outliers(0));
    ASSERT_EQ(o.status, 0) << o.err;
    const auto fits = final_fits(o.report, 104);
    ASSERT_EQ(fits.size(), 1u);
    ASSERT_EQ(fits[0].weights.size(), 104u);
    for (std::size_t j = 0; j < 104; ++j) {
        EXPECT_EQ(fits[0].weights[j], (Row{1.0, 1.0})) << "observation " << j + 1;
    }
}

// ---------------------------------------------------------------------------
// Analysis 3: the bootstrap of -2 log Lambda.

struct BootFile {
    std::vector<int> comps;  // "#of components=" lines in order
    Row bic, m2logl;
    std::vector<double> original;  // both "Original data set:" values
    Row unsorted;
    std::vector<std::pair<int, double>> sorted;
};

BootFile parse_boot(const std::string& text) {
    BootFile b;
    bool in_sorted = false;
    for (const auto& l : lines_of(text)) {
        if (l.find("#of components=") != std::string::npos) {
            const auto c = l.find('=');
            const auto bi = l.find("BIC=");
            const auto ll = l.find("-2LOGL=");
            if (bi == std::string::npos || ll == std::string::npos) {
                ADD_FAILURE() << "bootstrap file: malformed line \"" << l << "\"";
                continue;
            }
            b.comps.push_back(std::atoi(l.c_str() + c + 1));
            b.bic.push_back(std::strtod(l.c_str() + bi + 4, nullptr));
            b.m2logl.push_back(std::strtod(l.c_str() + ll + 7, nullptr));
        } else if (l.find("*****SORTED OUTPUT*****") != std::string::npos) {
            in_sorted = true;
        } else if (const auto o = l.find("Original data set:"); o != std::string::npos) {
            b.original.push_back(std::strtod(l.c_str() + o + 18, nullptr));
        } else if (const auto r = l.find("Resample"); r != std::string::npos && l.find(':') != std::string::npos) {
            const int label = std::atoi(l.c_str() + r + 8);
            const double v = std::strtod(l.c_str() + l.find(':') + 1, nullptr);
            if (in_sorted) {
                b.sorted.emplace_back(label, v);
            } else {
                b.unsorted.push_back(v);
            }
        }
    }
    return b;
}

Dialogue bootstrap_on(const std::string& data, int nboot) {
    Dialogue d;
    d.analysis = 3;
    d.data = data;
    d.rows = 200;
    d.cols = 3;
    d.g = 1;
    d.nboot = nboot;
    d.nrand = 2;
    d.nkmean = 2;
    d.seeds = {11, 22, 33};
    return d;
}

// The statistic of the original sample, its fits and the summary lists.
void check_boot_file(const BootFile& b, int nboot) {
    ASSERT_EQ(b.comps.size(), static_cast<std::size_t>(2 * (nboot + 1)));
    for (std::size_t i = 0; i < b.comps.size(); ++i) EXPECT_EQ(b.comps[i], i % 2 == 0 ? 1 : 2) << "fit " << i;
    ASSERT_EQ(b.original.size(), 2u);
    EXPECT_EQ(b.original[0], b.original[1]);
    // -2 log Lambda of the original sample is the difference of its two -2LOGL values.
    const double diff = b.m2logl[0] - b.m2logl[1];
    EXPECT_NEAR(b.original[0], diff, 1e-8 * (std::fabs(b.m2logl[0]) + std::fabs(b.m2logl[1])));
    // BIC = d ln(n) - 2 log L with d = 9 for one and 16 for two components (p = 3, q = 1).
    const double ln200 = static_cast<double>(std::log(200.0f));
    for (std::size_t i = 0; i < b.comps.size(); ++i) {
        const double dpar = b.comps[i] == 1 ? 9.0 : 16.0;
        EXPECT_NEAR(b.bic[i] - b.m2logl[i], dpar * ln200, 1e-4) << "fit " << i;
    }
    // Every replicate contributes a value, each the difference of its own fits.
    ASSERT_EQ(b.unsorted.size(), static_cast<std::size_t>(nboot));
    for (int r = 1; r <= nboot; ++r) {
        const double a = b.m2logl[2 * r], c = b.m2logl[2 * r + 1];
        EXPECT_NEAR(b.unsorted[r - 1], a - c, 1e-8 * (std::fabs(a) + std::fabs(c))) << "resample " << r;
    }
    // The sorted list is the unsorted one in ascending order, labelled by replicate.
    ASSERT_EQ(b.sorted.size(), b.unsorted.size());
    for (std::size_t i = 0; i < b.sorted.size(); ++i) {
        const auto [label, v] = b.sorted[i];
        ASSERT_GE(label, 1);
        ASSERT_LE(label, nboot);
        EXPECT_EQ(v, b.unsorted[static_cast<std::size_t>(label - 1)]);
        if (i > 0) {
            EXPECT_LE(b.sorted[i - 1].second, v);
        }
    }
}

TEST(Bootstrap, TwoGroupsOriginalStatisticIsFarAboveEveryResample) {
    const int nboot = 9;
    const Outputs o = run_torva(bootstrap_on("two_groups.dat", nboot));
    ASSERT_EQ(o.status, 0) << o.err;
    const BootFile b = parse_boot(o.boot);
    check_boot_file(b, nboot);
    ASSERT_FALSE(b.unsorted.empty());
    const double top = *std::max_element(b.unsorted.begin(), b.unsorted.end());
    EXPECT_GT(b.original.at(0), 10.0 * top);
    // Three fit-driver calls per replicate, each one model-file block (1, 2, 1 components).
    const int block_lines = (1 + 3 + 1) * 1 + 1 + (1 + 3 + 1) * 2 + 1 + (1 + 3 + 1) * 1 + 1;
    EXPECT_EQ(table(o.model, "model file").size(), static_cast<std::size_t>(block_lines * (nboot + 1)));
}

TEST(Bootstrap, OneGroupOriginalStatisticLiesAmongTheResamples) {
    const int nboot = 9;
    const Outputs o = run_torva(bootstrap_on("one_group.dat", nboot));
    ASSERT_EQ(o.status, 0) << o.err;
    const BootFile b = parse_boot(o.boot);
    check_boot_file(b, nboot);
    ASSERT_FALSE(b.unsorted.empty());
    const auto [lo, hi] = std::minmax_element(b.unsorted.begin(), b.unsorted.end());
    EXPECT_GE(b.original.at(0), *lo);
    EXPECT_LE(b.original.at(0), *hi);
}

// A partition start: the data file holds the data, the partition for g, the
// partition for g + 1, the data again and the partition for g. The side file
// gets g, the criterion and -2 log L of each original fit, then the sample
// simulated from the g fit; with replications asked for, the test stops
// after the first pass without the summary.
class BootstrapPartition : public ::testing::TestWithParam<int> {};

TEST_P(BootstrapPartition, SideFileAndSummary) {
    const int nboot = GetParam();
    Dialogue d = bootstrap_on("two_groups.dat", nboot);
    d.istart = 1;
    d.data = "stored.dat";
    const std::string data = example("two_groups.dat");
    const std::vector<int> one(200, 1);
    std::vector<int> two(200, 1);
    std::fill(two.begin() + 100, two.end(), 2);
    const Outputs o = run_torva(d, {{"stored.dat", data + partition_text(one) + partition_text(two) + data +
                                                       partition_text(one)}});
    ASSERT_EQ(o.status, 0) << o.err;
    const BootFile b = parse_boot(o.boot);
    ASSERT_EQ(b.comps, (std::vector<int>{1, 2}));

    const Table side = table(o.side, "side file");
    ASSERT_EQ(side.size(), 2u + 200u);
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(side[k].size(), 3u);
        EXPECT_EQ(side[k][0], static_cast<double>(k + 1));
        EXPECT_NEAR(side[k][1], b.bic[k], 1e-8 * std::fabs(b.bic[k]));
        EXPECT_NEAR(side[k][2], b.m2logl[k], 1e-8 * std::fabs(b.m2logl[k]));
    }
    for (std::size_t j = 2; j < side.size(); ++j) ASSERT_EQ(side[j].size(), 3u) << "side file line " << j + 1;

    const bool summary = o.boot.find("*****UNSORTED OUTPUT*****") != std::string::npos;
    const bool stop = o.out.find(" When we use the option\n initial partition of data\n"
                                 " number of bootstrap replications\n MUST BE ZERO.\n") != std::string::npos;
    if (nboot == 0) {
        EXPECT_TRUE(summary);
        EXPECT_FALSE(stop);
        ASSERT_EQ(b.original.size(), 2u);
        EXPECT_NEAR(b.original[0], b.m2logl[0] - b.m2logl[1], 1e-8 * (b.m2logl[0] + b.m2logl[1]));
        EXPECT_TRUE(b.unsorted.empty());
    } else {
        EXPECT_FALSE(summary);
        EXPECT_TRUE(stop);
    }
}

INSTANTIATE_TEST_SUITE_P(Replications, BootstrapPartition, ::testing::Values(0, 2),
                         [](const auto& info) { return "nboot" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Analysis 2 over g = 1 to 3 with automatic starts.

TEST(Range, EveryGGetsASearchAndAFinalFitAndTheModelFileOneBlock) {
    Dialogue d = three_groups();
    d.analysis = 2;
    d.gmin = 1;
    d.gmax = 3;
    d.nrand = 2;
    d.nkmean = 2;
    const Outputs o = run_torva(d);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_lines(o.report, " Possible starting solutions found"), 3);
    EXPECT_EQ(count_lines(o.report, "    Progress at Each Iteration"), 3);
    EXPECT_EQ(count_lines(o.report, "   Random Start  1"), 3);
    EXPECT_EQ(count_lines(o.report, "   K-means Start  2"), 3);
    const auto fits = final_fits(o.report, kThreeN);
    ASSERT_EQ(fits.size(), 3u);
    for (int g = 1; g <= 3; ++g) {
        EXPECT_TRUE(consistent_fit(fits[static_cast<std::size_t>(g - 1)], kThreeN, g, 1)) << "g = " << g;
    }
    EXPECT_TRUE(same_partition(fits[2].grouping, three_groups_labels()));

    // The result script holds the three final fits in turn, nothing else.
    const Table rows = table(o.script, "result script");
    std::size_t pos = 0;
    Params m;
    for (int g = 1; g <= 3; ++g) ASSERT_TRUE(script_block(rows, pos, g, kThreeP, 1, m)) << "g = " << g;
    EXPECT_EQ(pos, rows.size());
    // The model file holds one block, for three components.
    EXPECT_TRUE(single_block(model_block, o.model, "model file", 3, kThreeP, 1, m));
}

// ---------------------------------------------------------------------------
// Stored starts and the covariance, D and loadings options.

struct StoredCase {
    const char* name;
    int istart;
    int ncov;
    int d_option;
    int loadings;
    int q;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredStart : public ::testing::TestWithParam<StoredCase> {};

bool same_rows(const Table& a, const Table& b) { return a == b; }

TEST_P(StoredStart, FitsWithOutputsOfTheRightShape) {
    const StoredCase& c = GetParam();
    Dialogue d = three_groups();
    d.istart = c.istart;
    d.ncov = c.ncov;
    d.d_option = c.d_option;
    d.loadings = c.loadings;
    d.q = c.q;
    const auto labels = three_groups_labels();
    const Outputs o = run_torva(d, stored_start(d, labels));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");

    const auto fits = final_fits(o.report, kThreeN);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_TRUE(consistent_fit(fits[0], kThreeN, 3, c.q));
    EXPECT_TRUE(same_partition(fits[0].grouping, labels));

    Params script, model;
    ASSERT_TRUE(single_block(script_block, o.script, "result script", 3, kThreeP, c.q, script));
    ASSERT_TRUE(single_block(model_block, o.model, "model file", 3, kThreeP, c.q, model));
    for (const Params* m : {&script, &model}) {
        const char* what = m == &script ? "result script" : "model file";
        for (std::size_t i = 1; i < 3; ++i) {
            if (c.ncov == 1) {
                EXPECT_TRUE(same_rows(m->b[i], m->b[0])) << what << ": loadings of component " << i + 1;
            }
            if (c.ncov == 1 || c.d_option == 1) {
                EXPECT_EQ(m->d[i], m->d[0]) << what << ": D of component " << i + 1;
            }
        }
        for (const Row& dk : m->d)
            for (double v : dk) EXPECT_GT(v, 0.0) << what << ": specific variance";
        EXPECT_NEAR(std::accumulate(m->t.begin(), m->t.end(), 0.0), 1.0, 1e-12) << what;
    }
    // Both files report the same fit.
    EXPECT_EQ(script.t, model.t);
    EXPECT_EQ(script.mu, model.mu);
    EXPECT_EQ(script.d, model.d);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_rows(script.b[i], model.b[i])) << "loadings " << i + 1;
    if (c.ncov == 2 && c.d_option == 0) {
        EXPECT_NE(script.d[0], script.d[1]) << "unrestricted Ds came out equal";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, StoredStart,
    ::testing::Values(StoredCase{"partition_equal_cov", 1, 1, 1, 0, 1},
                      StoredCase{"partition_unrestricted_D", 1, 2, 0, 0, 2},
                      StoredCase{"partition_common_D", 1, 2, 1, 0, 1},
                      StoredCase{"parameters_equal_cov", 2, 1, 1, 0, 2},
                      StoredCase{"parameters_unrestricted_cov", 2, 2, 0, 0, 1},
                      StoredCase{"auto_random_loadings_equal_cov", 3, 1, 1, 1, 2},
                      StoredCase{"auto_random_loadings_unrestricted_D", 3, 2, 0, 1, 1},
                      StoredCase{"auto_random_loadings_common_D", 3, 2, 1, 1, 2},
                      StoredCase{"auto_eigen_common_D", 3, 2, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// t components: every degrees-of-freedom option in analyses 1 and 2 with
// every initialisation.

struct TCase {
    int analysis;
    int istart;
    int nu_option;
};

void PrintTo(const TCase& c, std::ostream* os) {
    *os << "analysis " << c.analysis << ", initialisation " << c.istart << ", NU option " << c.nu_option;
}

class TOptions : public ::testing::TestWithParam<TCase> {};

TEST_P(TOptions, RunsEndToEnd) {
    const TCase& c = GetParam();
    Dialogue d;
    d.analysis = c.analysis;
    d.data = "two_groups.dat";
    d.rows = 200;
    d.cols = 3;
    d.istart = c.istart;
    d.nu_option = c.nu_option;
    d.nu = 5.0;
    d.nrand = 2;
    d.nkmean = 2;
    d.g = 2;
    // A stored start has values for one g only; the automatic start covers 1 to 2.
    d.gmin = c.istart == 3 ? 1 : 2;
    d.gmax = 2;
    std::vector<int> labels(200, 1);
    std::fill(labels.begin() + 100, labels.end(), 2);
    const Outputs o = run_torva(d, stored_start(d, labels));
    ASSERT_EQ(o.status, 0) << o.err;

    const int first = c.analysis == 2 ? d.gmin : 2;
    std::vector<int> gs;
    for (int g = c.istart == 3 ? first : 2; g <= 2; ++g) gs.push_back(g);
    const auto fits = final_fits(o.report, 200);
    ASSERT_EQ(fits.size(), gs.size());

    const Table rows = table(o.script, "result script");
    std::size_t pos = 0;
    std::vector<Params> params(gs.size());
    for (std::size_t k = 0; k < gs.size(); ++k) ASSERT_TRUE(script_block(rows, pos, gs[k], 3, 1, params[k]));
    EXPECT_EQ(pos, rows.size());
    Params model;
    EXPECT_TRUE(single_block(model_block, o.model, "model file", 2, 3, 1, model));
    EXPECT_TRUE(same_partition(fits.back().grouping, labels));

    const Table x = read_matrix(example("two_groups.dat"));
    for (std::size_t k = 0; k < gs.size(); ++k) {
        const auto g = static_cast<std::size_t>(gs[k]);
        ASSERT_TRUE(consistent_fit(fits[k], 200, gs[k], 1)) << "g = " << g;
        for (const Row& w : fits[k].weights) {
            ASSERT_EQ(w.size(), g);
            for (double v : w) EXPECT_GT(v, 0.0);
        }
        std::vector<double> nu(g);
        for (std::size_t i = 0; i < g; ++i) nu[i] = recovered_nu(x, params[k], fits[k].weights, i);
        const auto asked = std::min<std::size_t>(g, static_cast<std::size_t>(d.first_g()));
        if (c.nu_option == 1) {
            // Fixed NU: the typed value, for the components it was typed for.
            for (std::size_t i = 0; i < asked; ++i)
                EXPECT_NEAR(nu[i], d.nu, 1e-3 * d.nu) << "g = " << g << ", component " << i + 1;
        }
        if (c.nu_option == 3 && g > 1) {
            EXPECT_NEAR(nu[1], nu[0], 1e-3 * std::fabs(nu[0])) << "common NU differs, g = " << g;
        }
        if (c.nu_option == 2) {
            // Estimated from the typed start: these near-normal groups pull NU well above it.
            for (std::size_t i = 0; i < asked; ++i) EXPECT_GT(nu[i], 2.0 * d.nu) << "g = " << g;
        }
        if ((c.nu_option == 2 || c.nu_option == 4) && g > 1) {
            // One NU per component: the two groups' estimates differ.
            EXPECT_GT(std::fabs(nu[1] - nu[0]), 0.05 * std::fabs(nu[0])) << "g = " << g;
        }
    }
}

std::vector<TCase> t_cases() {
    std::vector<TCase> cases;
    for (int analysis : {1, 2})
        for (int istart : {1, 2, 3})
            for (int opt : {1, 2, 3, 4}) cases.push_back({analysis, istart, opt});
    return cases;
}

std::string t_case_name(const ::testing::TestParamInfo<TCase>& info) {
    const TCase& c = info.param;
    const char* start = c.istart == 1 ? "partition" : c.istart == 2 ? "parameters" : "auto";
    return "analysis" + std::to_string(c.analysis) + "_" + start + "_nu" + std::to_string(c.nu_option);
}

INSTANTIATE_TEST_SUITE_P(Table, TOptions, ::testing::ValuesIn(t_cases()), t_case_name);

}  // namespace
