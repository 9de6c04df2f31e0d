// Bad input, degenerate data and interrupts, through the real binary.
//
// BadInput: every row is one input or fault the program must refuse with one
// clear line (on standard error, or the storage message on the console), a
// non-zero status, and output files holding only whole lines of what was
// written before. EndOfInput: the answers cut short before every question.
// Degenerate: data that must run to the end with the program's own messages
// and status 0, and no not-a-number in a kept result. Interrupt: SIGINT and
// SIGTERM leave complete lines, all of them a prefix of an uninterrupted run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"
#include "support/answers.h"
#include "support/text_lines.h"

namespace fs = std::filesystem;

namespace {

using torva::testing::lines_of;

using torva_e2e::slurp;
using torva_e2e::wait_for;
using torva_e2e::write_file;

fs::path binary() { return torva_e2e::torva_binary(); }

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

struct File {
    std::string name, text;
};

// A fresh directory holding the answers and the input files; folders named
// in `dirs` are made too (an output name that is a folder cannot be written).
class WorkDir {
public:
    WorkDir(const std::string& name, const std::string& answers, const std::vector<File>& files,
            const std::vector<std::string>& dirs = {}) {
        path_ = torva_e2e::make_work_dir("torva_robust_" + name);
        write_file(path_ / "answers.txt", answers);
        for (const File& f : files) write_file(path_ / f.name, f.text);
        for (const std::string& d : dirs) fs::create_directories(path_ / d);
    }
    ~WorkDir() {
        if (keep_) {
            std::cout << "run directory kept: " << path_ << "\n";
        } else {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { keep_ = true; }
    std::string read(const std::string& name) const { return slurp(path_ / name); }
    bool has(const std::string& name) const { return fs::is_regular_file(path_ / name); }

private:
    fs::path path_;
    bool keep_ = false;
};

// Starts the binary in `dir` with answers.txt on standard input.
pid_t start_in(const fs::path& dir) { return torva_e2e::start_in(binary(), dir); }

int run_in(const WorkDir& dir) { return wait_for(start_in(dir.path())); }

// Starts the binary in `dir` with answers.txt on standard input, standard
// output on `out` (closed here) and standard error into dir/.stderr.
pid_t start_with_output(const fs::path& dir, int out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("OMP_NUM_THREADS", "1", 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open("answers.txt", O_RDONLY);
        const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(binary().c_str(), binary().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

// Waits up to `seconds` for the run; kills it (and says so) when it does not end.
int wait_at_most(pid_t pid, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the run did not end within " << seconds << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

// The output files the runs below name.
const char* const kOutputs[] = {"run.out", "run.m", "run.model", "boot.txt", "fort.40"};

// Every output file holds whole lines only.
void expect_whole_lines(const WorkDir& dir) {
    for (const char* name : kOutputs) {
        if (!dir.has(name)) continue;
        const std::string text = dir.read(name);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
    }
}

// The last console line is `end` ("" for not checked).
void expect_console_end(const WorkDir& dir, const std::string& end) {
    if (end.empty()) return;
    const auto out = lines_of(dir.read(".stdout"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), end);
}

// ---- data ---------------------------------------------------------------

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// n observations of p variables in `groups` blocks of consecutive rows,
// irregular within a block; every value multiplied by `scale`.
std::vector<std::vector<double>> blobs(int n, int p, int groups, double scale = 1.0) {
    std::vector<std::vector<double>> rows;
    for (int j = 0; j < n; ++j) {
        const int g = j * groups / n;
        std::vector<double> r;
        for (int k = 0; k < p; ++k) {
            const double v = g * 1.2 + std::sin(1.7 * j + 0.9 * k + 0.3) * (1.0 + 0.37 * k) +
                             0.3 * std::cos(2.3 * j * j + k);
            r.push_back(v * scale);
        }
        rows.push_back(r);
    }
    return rows;
}

std::string table(const std::vector<std::vector<double>>& rows) {
    std::string s;
    for (const auto& r : rows) {
        for (std::size_t k = 0; k < r.size(); ++k) s += (k ? " " : "") + number(r[k]);
        s += "\n";
    }
    return s;
}

// Labels 1..g in consecutive blocks, one line.
std::string partition(int n, int g) {
    std::string s;
    for (int j = 0; j < n; ++j) s += (j ? " " : "") + std::to_string(1 + j * g / n);
    return s + "\n";
}

// ---- answers ------------------------------------------------------------

using torva::testing::Answers;

template <class F>
Answers with(F change) {
    Answers a;
    change(a);
    return a;
}

// ---- bad input ----------------------------------------------------------

const std::string kData = table(blobs(20, 3, 2));
const std::string kSmall = "1 2\n3 4\n5 6\n7 9\n";  // 4 observations of 2 variables

Answers small() {
    Answers a;
    a.rows = "4";
    a.cols = a.use = "2";
    a.groups = "1";
    a.nrand = a.nkmean = "1";
    return a;
}

template <class F>
Answers small_with(F change) {
    Answers a = small();
    change(a);
    return a;
}

// Stored parameters for g groups of p variables (means, lower-triangle rows,
// proportions), each mean shifted by `shift` per group.
std::string parameters(int g, int p, double shift) {
    std::string s;
    for (int k = 0; k < g; ++k) {
        for (int j = 0; j < p; ++j) s += (j ? " " : "") + number(k * shift);
        s += "\n";
        for (int i = 0; i < p; ++i) {
            for (int j = 0; j <= i; ++j) s += std::string(j ? " " : "") + (i == j ? "1.0" : "0.0");
            s += "\n";
        }
    }
    for (int k = 0; k < g; ++k) s += (k ? " " : "") + number(1.0 / g);
    return s + "\n";
}

// n observations of p values 1, 2, 3, ... on one line each.
std::string counting(int n, int p) {
    std::string s;
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < p; ++k) s += (k ? " " : "") + std::to_string(j * p + k + 1);
        s += "\n";
    }
    return s;
}

// n observations of one variable, one a line (the text `bad` for the value
// at 1-based index bad_at), then the first `labels` of their labels, 20 a
// line, alternately 1 and 2 (`label` at 1-based index label_at): long enough
// to be read in pieces.
std::string long_partition(int n, int labels, int bad_at, const std::string& bad, int label_at,
                           const std::string& label) {
    std::string s;
    for (int j = 1; j <= n; ++j) s += (j == bad_at ? bad : number(0.5 * (j % 97) + (j % 2) * 40.0)) + "\n";
    for (int j = 1; j <= labels; ++j)
        s += (j == label_at ? label : std::to_string(1 + j % 2)) + (j % 20 == 0 ? "\n" : " ");
    return s;
}

Answers long_partition_answers() {
    Answers a = small();
    a.rows = "40000";
    a.cols = a.use = "1";
    a.groups = "2";
    a.start = "1";
    return a;
}

struct BadCase {
    const char* name;
    Answers answers;
    std::vector<File> files;
    int status;
    std::string stderr_text = {};  // exactly, "" for nothing
    std::string console_end = {};  // the last console line, "" not checked
    std::vector<std::string> dirs = {};
    bool header_written = true;  // the report holds its header
};

// The bootstrap test from a partition with the later sections of the data
// file cut at `keep` of: g + 1 partition, the observations again, g partition.
std::string bootstrap_file(int keep) {
    std::string s = kData + partition(20, 1);
    if (keep > 0) s += partition(20, 2);
    if (keep > 1) s += kData;
    if (keep > 2) s += partition(20, 1);
    return s;
}

Answers bootstrap_partition() {
    Answers a;
    a.mode = "3";
    a.groups = "1";
    a.start = "1";
    return a;
}

std::vector<BadCase> bad_cases() {
    const std::string no_storage = " EXIT: NOT ENOUGH MEMORY";
    return {
        {"empty_data_file", small(), {{"d.dat", ""}}, 2,
         "torva: d.dat, line 1: expected value 1 of 8 of the data matrix, but the input ended\n"},
        {"too_few_plain", small(), {{"d.dat", "1 2\n3 4\n5\n"}}, 2,
         "torva: d.dat, line 4: expected value 6 of 8 of the data matrix, but the input ended\n"},
        {"too_few_transposed", small_with([](Answers& a) { a.rows = "2"; a.cols = a.use = "4"; a.transpose = "1"; }),
         {{"d.dat", "1 3 5 7\n2 4 6\n"}}, 2,
         "torva: d.dat, line 3: expected value 8 of 8 of the data matrix, but the input ended\n"},
        {"too_few_subset", small_with([](Answers& a) { a.cols = "3"; a.use = "2"; a.column_list = {"1 3"}; }),
         {{"d.dat", "1 2 3\n4 5 6\n7 8 9\n10 11\n"}}, 2,
         "torva: d.dat, line 5: expected value 3 of 3 of observation 4 of the data matrix, but the input ended\n"},
        {"too_few_partition", small_with([](Answers& a) { a.groups = "2"; a.start = "1"; }),
         {{"d.dat", kSmall + "1 2 1\n"}}, 2,
         "torva: d.dat, line 6: expected integer value 4 of 4 of the initial partition, but the input ended\n"},
        {"too_few_parameters_mean", small_with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", kSmall + "0.5\n"}}, 2,
         "torva: d.dat, line 6: expected value 2 of 2 of the mean of group 1, but the input ended\n"},
        {"too_few_parameters_covariance", small_with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", kSmall + "0.5 1\n1\n0.5\n"}}, 2,
         "torva: d.dat, line 8: expected value 2 of 2 of row 2 of the covariance matrix of group 1, "
         "but the input ended\n"},
        {"too_few_parameters_proportions", small_with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", kSmall + "0.5 1\n1\n0.5 1\n"}}, 2,
         "torva: d.dat, line 8: expected value 1 of 1 of the mixing proportions, but the input ended\n"},
        {"too_few_bootstrap_partition", bootstrap_partition(), {{"d.dat", bootstrap_file(0)}}, 2,
         "torva: d.dat, line 22: expected integer value 1 of 20 of the partition for g + 1 groups, "
         "but the input ended\n"},
        {"too_few_bootstrap_observations", bootstrap_partition(), {{"d.dat", bootstrap_file(1)}}, 2,
         "torva: d.dat, line 23: expected value 1 of 3 of observation 1 of the repeated data, "
         "but the input ended\n"},
        {"too_few_bootstrap_last_partition", bootstrap_partition(), {{"d.dat", bootstrap_file(2)}}, 2,
         "torva: d.dat, line 43: expected integer value 1 of 20 of the partition for g groups, "
         "but the input ended\n"},
        {"letter_among_values", small(), {{"d.dat", "1 2\n3 x4\n5 6\n7 9\n"}}, 2,
         "torva: d.dat, line 2: expected value 4 of 8 of the data matrix, found \"x4\"\n"},
        {"stray_symbol_among_values", small(), {{"d.dat", "1 2\n3 4\n5 6;\n7 9\n"}}, 2,
         "torva: d.dat, line 3: expected value 6 of 8 of the data matrix, found \"6;\"\n"},
        {"nan_among_values", small(), {{"d.dat", "1 2\n3 NaN\n5 6\n7 9\n"}}, 2,
         "torva: d.dat, line 2: expected value 4 of 8 of the data matrix, found \"NaN\", which is not a "
         "finite number\n"},
        {"infinite_value", small(), {{"d.dat", "1 2\n3 4\n5 -inf\n7 9\n"}}, 2,
         "torva: d.dat, line 3: expected value 6 of 8 of the data matrix, found \"-inf\", which is not a "
         "finite number\n"},
        {"value_out_of_range", small(), {{"d.dat", "1 2\n3 4\n5 6\n7 1e999\n"}}, 2,
         "torva: d.dat, line 4: expected value 8 of 8 of the data matrix, found \"1e999\", which is not a "
         "finite number\n"},
        {"nan_in_parameters", small_with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", kSmall + "0.5 nan\n"}}, 2,
         "torva: d.dat, line 5: expected value 2 of 2 of the mean of group 1, found \"nan\", which is not a "
         "finite number\n"},
        {"real_for_rows", small_with([](Answers& a) { a.rows = "4.5"; }), {{"d.dat", kSmall}}, 2,
         "torva: standard input, line 6: expected an integer for Number of Rows, found \"4.5\"\n", "", {}, false},
        {"real_for_groups", small_with([](Answers& a) { a.groups = "2.0"; }), {{"d.dat", kSmall}}, 2,
         "torva: standard input, line 12: expected an integer for the number of groups, found \"2.0\"\n", "", {},
         false},
        {"real_for_a_label", small_with([](Answers& a) { a.groups = "2"; a.start = "1"; }),
         {{"d.dat", kSmall + "1 2 1.5 2\n"}}, 2,
         "torva: d.dat, line 5: expected integer value 3 of 4 of the initial partition, found \"1.5\"\n"},
        {"partition_group_without_members", small_with([](Answers& a) { a.groups = "2"; a.start = "1"; }),
         {{"d.dat", kSmall + "1 1 1 1\n"}}, 2, "", " Group 2 of the initial partition has no members"},
        {"report_folder_missing", small_with([](Answers& a) { a.report = "nodir/run.out"; }),
         {{"d.dat", kSmall}}, 2,
         "torva: cannot create the output file \"nodir/run.out\" (answer to \"Enter name of output file\"): "
         "No such file or directory\n", "", {}, false},
        {"script_is_a_folder", small_with([](Answers& a) { a.script = "outdir"; }), {{"d.dat", kSmall}}, 2,
         "torva: cannot create the matlab file \"outdir\" (answer to \"What is the name of the matlab file\"): "
         "Is a directory\n", "", {"outdir"}, false},
        {"model_folder_missing", small_with([](Answers& a) { a.model = "nodir/run.model"; }),
         {{"d.dat", kSmall}}, 2,
         "torva: cannot create the model file \"nodir/run.model\" (answer to \"What is the name of the model "
         "file\"): No such file or directory\n", "", {}, false},
        {"bootstrap_file_is_a_folder", with([](Answers& a) { a.mode = "3"; a.groups = "1"; a.bootfile = "bootdir"; }),
         {{"d.dat", kData}}, 2,
         "torva: cannot open the Bootstrap file \"bootdir\" (answer to \"Enter the name of output file for "
         "Bootstrap:\"): Is a directory\n", "", {"bootdir"}, false},
        {"side_file_is_a_folder", bootstrap_partition(), {{"d.dat", bootstrap_file(3)}}, 2,
         "torva: cannot create the side file \"fort.40\" (written by the Bootstrap analysis from an initial "
         "partition): Is a directory\n", "", {"fort.40"}, false},
        // Two outputs that are one file, or an output that is the data file,
        // by the file itself whatever the names; the files are left as they were.
        {"script_is_the_report", with([](Answers& a) { a.script = "run.out"; }), {{"d.dat", kData}}, 2,
         "torva: cannot create the matlab file \"run.out\" (answer to \"What is the name of the matlab file\"): "
         "it is the same file as the output file \"run.out\"\n", "", {}, false},
        {"model_is_the_report_by_another_name", with([](Answers& a) { a.model = "./sub/../run.out"; }),
         {{"d.dat", kData}, {"run.out", "an earlier report\n"}}, 2,
         "torva: cannot create the model file \"./sub/../run.out\" (answer to \"What is the name of the model "
         "file\"): it is the same file as the output file \"run.out\"\n", "", {"sub"}, false},
        {"bootstrap_file_is_the_data", with([](Answers& a) { a.mode = "3"; a.groups = "1"; a.bootfile = "d.dat"; }),
         {{"d.dat", kData}}, 2,
         "torva: cannot open the Bootstrap file \"d.dat\" (answer to \"Enter the name of output file for "
         "Bootstrap:\"): it is the input file\n", "", {}, false},
        {"bootstrap_file_is_the_report", with([](Answers& a) { a.mode = "3"; a.groups = "1"; a.bootfile = "run.out"; }),
         {{"d.dat", kData}}, 2,
         "torva: cannot open the Bootstrap file \"run.out\" (answer to \"Enter the name of output file for "
         "Bootstrap:\"): it is the same file as the output file \"run.out\"\n", "", {}, false},
        {"data_is_the_side_file", with([](Answers& a) { a = bootstrap_partition(); a.data = "fort.40"; }),
         {{"fort.40", bootstrap_file(3)}}, 2,
         "torva: cannot create the side file \"fort.40\" (written by the Bootstrap analysis from an initial "
         "partition): it is the input file\n", "", {}, false},
        {"report_is_the_side_file", with([](Answers& a) { a = bootstrap_partition(); a.report = "fort.40"; }),
         {{"d.dat", bootstrap_file(3)}}, 2,
         "torva: cannot create the side file \"fort.40\" (written by the Bootstrap analysis from an initial "
         "partition): it is the same file as the output file \"fort.40\"\n", "", {}, false},
        // A later output refused: the earlier ones are not truncated.
        {"refused_script_keeps_the_report", with([](Answers& a) { a.script = "nodir/run.m"; }),
         {{"d.dat", kData}, {"run.out", "an earlier report\n"}, {"run.model", "an earlier model\n"}}, 2,
         "torva: cannot create the matlab file \"nodir/run.m\" (answer to \"What is the name of the matlab "
         "file\"): No such file or directory\n", "", {}, false},
        // Writes that fail: one line naming the file and the reason.
        {"report_on_a_full_device", with([](Answers& a) { a.report = "/dev/full"; }), {{"d.dat", kData}}, 2,
         "torva: cannot write to \"/dev/full\": No space left on device\n", "", {}, false},
        {"script_on_a_full_device", with([](Answers& a) { a.script = "/dev/full"; }), {{"d.dat", kData}}, 2,
         "torva: cannot write to \"/dev/full\": No space left on device\n"},
        {"model_on_a_full_device", with([](Answers& a) { a.model = "/dev/full"; }), {{"d.dat", kData}}, 2,
         "torva: cannot write to \"/dev/full\": No space left on device\n"},
        {"bootstrap_file_on_a_full_device", with([](Answers& a) { a.mode = "3"; a.groups = "1"; a.bootfile = "/dev/full"; }),
         {{"d.dat", kData}}, 2, "torva: cannot write to \"/dev/full\": No space left on device\n"},
        {"seed_beyond_range", with([](Answers& a) { a.seeds = {"10000000", "2", "3"}; }), {{"d.dat", kData}}, 2, "",
         " ERROR: Random Seed 1 must lie in 0 to 30268; the answer was 10000000", {}, false},
        {"seed_at_int_limit", with([](Answers& a) { a.seeds = {"1", "2147483647", "3"}; }), {{"d.dat", kData}}, 2, "",
         " ERROR: Random Seed 2 must lie in 0 to 30306; the answer was 2147483647", {}, false},
        {"seed_negative", with([](Answers& a) { a.seeds = {"1", "2", "-1000000000"}; }), {{"d.dat", kData}}, 2, "",
         " ERROR: Random Seed 3 must lie in 0 to 30322; the answer was -1000000000", {}, false},
        {"rows_beyond_the_file", small_with([](Answers& a) { a.rows = "20000000"; }), {{"d.dat", kSmall}}, 2,
         "torva: d.dat, line 5: expected value 9 of 40000000 of the data matrix, but the input ended\n"},
        {"rows_beyond_storage", small_with([](Answers& a) { a.rows = "2000000000"; a.groups = "9"; }), {{"d.dat", kSmall}}, 1, "",
         no_storage + " FOR THE ANSWERS", {}, false},
        {"groups_beyond_storage", small_with([](Answers& a) { a.groups = "2000000000"; }), {{"d.dat", kSmall}}, 1,
         "", no_storage + " FOR THE ANSWERS", {}, false},
        {"data_beyond_storage", small_with([](Answers& a) { a.rows = "100000000"; a.cols = a.use = "1000"; }),
         {{"d.dat", kSmall}}, 1, "", no_storage + " FOR DATASET"},
        {"covariances_beyond_storage", small_with([](Answers& a) { a.rows = "2"; a.cols = a.use = "100000"; }),
         {{"d.dat", counting(2, 100000)}}, 1, "", no_storage + " FOR COVARIANCE MATRICES"},
        // one degrees-of-freedom equation per component: more than the solver can address
        {"t_groups_beyond_the_solver",
         small_with([](Answers& a) { a.groups = "26753"; a.tdist = "y"; a.nuopt = "4"; }), {{"d.dat", kSmall}}, 1,
         "", no_storage + " FOR COVARIANCE MATRICES"},
        {"factors_beyond_storage", small_with([](Answers& a) { a.factors = "2000000000"; }), {{"d.dat", kSmall}}, 1,
         "", no_storage},
    };
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, OneClearLineAndWholeLines) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    const BadCase& c = GetParam();
    WorkDir dir(c.name, c.answers.text(), c.files, c.dirs);
    const int status = run_in(dir);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(dir.read(".stderr"), c.stderr_text);
    expect_console_end(dir, c.console_end);
    expect_whole_lines(dir);
    for (const File& f : c.files) EXPECT_EQ(dir.read(f.name), f.text) << f.name << " was changed";
    if (c.header_written) {
        EXPECT_EQ(dir.read("run.out").rfind(" --------------------------------------\n Output from analysis of ", 0), 0u)
            << "the report lost its header";
    }
    if (HasFailure()) dir.keep();
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lists long enough to be read in pieces side by side (on 1 and 3 threads)
// stop the run with the line of the reading line by line: a value that is
// not a number, a label that is not an integer, a partition cut short, a
// label out of range.
TEST(LongLists, StopTheRunAsWhenReadLineByLine) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    struct Case {
        const char* name;
        std::string file;
        std::string stderr_text;
        std::string console_end;  // "" not checked
    };
    const Case cases[] = {
        {"letter", long_partition(40000, 40000, 30001, "x", 0, ""),
         "torva: d.dat, line 30001: expected value 30001 of 40000 of the data matrix, found \"x\"\n", ""},
        {"real_label", long_partition(40000, 40000, 0, "", 39000, "1.5"),
         "torva: d.dat, line 41950: expected integer value 39000 of 40000 of the initial partition, found "
         "\"1.5\"\n", ""},
        {"partition_too_short", long_partition(40000, 39000, 0, "", 0, ""),
         "torva: d.dat, line 41951: expected integer value 39001 of 40000 of the initial partition, but the "
         "input ended\n", ""},
        {"label_out_of_range", long_partition(40000, 40000, 0, "", 35000, "3"), "",
         " Observation 35000 has group label 3; labels must lie in 1 to 2"},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(c.name) + " on " + threads + " threads");
            WorkDir dir(std::string("long_") + c.name, long_partition_answers().text(), {{"d.dat", c.file}});
            const torva_e2e::EnvList env = {{"OMP_NUM_THREADS", threads}};
            EXPECT_EQ(wait_for(torva_e2e::start_in(binary(), dir.path(), "answers.txt", env)), 2);
            EXPECT_EQ(dir.read(".stderr"), c.stderr_text);
            expect_console_end(dir, c.console_end);
            expect_whole_lines(dir);
            if (HasFailure()) dir.keep();
        }
    }
}

// Input files that are not regular files are asked for again: a folder, a
// device that never ends, a pipe (never opened, so never waited for).
TEST(Reprompt, AnInputFileThatIsNotARegularFileIsAskedAgain) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    std::vector<std::string> a = small().list();
    a.insert(a.begin() + 1, {"adir", "/dev/zero", "pipe"});
    WorkDir dir("reprompt", join_lines(a), {{"d.dat", kSmall}}, {"adir"});
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(wait_at_most(start_in(dir.path()), 60), 0);
    const std::string out = dir.read(".stdout");
    for (const char* name : {"adir", "/dev/zero", "pipe"}) {
        const std::string line = " Cannot locate " + (name + std::string(30, ' ')).substr(0, 30) + "\n";
        EXPECT_NE(out.find(line + " please re-enter file name: \n"), std::string::npos) << name;
    }
    if (HasFailure()) dir.keep();
}

// A data file of one endless line (a file of 64 MiB and more without a line
// end) ends the read with a message rather than taking storage without end.
TEST(LongLine, ADataLineBeyondTheLimitIsRefused) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    WorkDir dir("long_line", small().text(), {});
    const int fd = ::open((dir.path() / "d.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 26) + 1), 0);  // a hole reads as zero bytes
    ::close(fd);
    EXPECT_EQ(run_in(dir), 2);
    EXPECT_EQ(dir.read(".stderr"),
              "torva: d.dat, line 1: expected value 1 of 8 of the data matrix, but the line is longer than "
              "67108864 characters\n");
    expect_whole_lines(dir);
    if (HasFailure()) dir.keep();
}

// Answers from a device that never ends a line (`torva < /dev/zero`).
TEST(LongLine, AnAnswerLineBeyondTheLimitIsRefused) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    WorkDir dir("long_answer", "", {});
    EXPECT_EQ(torva_e2e::run_in(binary(), dir.path(), "/dev/zero"), 2);
    EXPECT_EQ(dir.read(".stderr"),
              "torva: standard input, line 1: expected an integer for the analysis choice (1, 2 or 3), but the "
              "line is longer than 67108864 characters\n");
    if (HasFailure()) dir.keep();
}

// Names longer than the report's 30-character field are used whole: three
// outputs that differ only after character 30 stay three files, and a data
// file named by the first 30 characters of the answer is not the one read.
TEST(LongNames, AreUsedAsTyped) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    Answers a;
    a.data = "measurements_2024_site_A_and_B_v2.dat";
    a.report = "a_longer_folder_name/results/run1.out";
    a.script = "a_longer_folder_name/results/run1.m";
    a.model = "a_longer_folder_name/results/run1.model";
    WorkDir dir("long_names", a.text(), {{a.data, kData}, {a.data.substr(0, 30), "not data\n"}},
                {"a_longer_folder_name/results"});
    EXPECT_EQ(run_in(dir), 0) << dir.read(".stderr");
    const std::string report = dir.read(a.report);
    EXPECT_NE(report.find(" Output from analysis of measurements_2024_site_A_and_B\n"), std::string::npos);
    EXPECT_NE(report.find("Log Likelihood"), std::string::npos);
    EXPECT_EQ(dir.read(a.script).rfind(" ", 0), 0u);
    EXPECT_FALSE(dir.read(a.model).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "a_longer_folder_name/results/r"));
    if (HasFailure()) dir.keep();
}

// ---- end of input at every question ------------------------------------

struct Script {
    const char* name;
    Answers answers;
    std::string data;
};

std::vector<Script> scripts() {
    return {
        {"one_g_automatic", Answers(), kData},
        {"range_subset_t_per_component",
         with([](Answers& a) {
             a.mode = "2";
             a.cols = "4";
             a.column_list = {"1", "2 4"};
             a.tdist = "y";
             a.nuopt = "1";
             a.seeds = {"0"};
         }),
         counting(20, 4)},
        {"bootstrap_partition_common_nu",
         with([](Answers& a) {
             a.mode = "3";
             a.groups = "1";
             a.start = "1";
             a.tdist = "yes";
             a.nuopt = "3";
         }),
         bootstrap_file(3)},
        {"parameters_transposed",
         with([](Answers& a) {
             a.rows = "3";
             a.cols = a.use = "20";
             a.transpose = "1";
             a.start = "2";
         }),
         counting(3, 20) + parameters(2, 3, 1.0)},
    };
}

TEST(EndOfInput, EveryQuestionEndsTheRunWithItsLine) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    const std::regex line(R"(torva: standard input, line (\d+): expected .+, but the input ended\n)");
    for (const Script& s : scripts()) {
        const std::vector<std::string> all = s.answers.list();
        for (std::size_t k = 0; k < all.size(); ++k) {
            SCOPED_TRACE(std::string(s.name) + " cut before answer " + std::to_string(k + 1));
            const std::vector<std::string> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
            WorkDir dir(s.name, join_lines(part), {{"d.dat", s.data}});
            EXPECT_EQ(run_in(dir), 2);
            const std::string err = dir.read(".stderr");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(err, m, line)) << err;
            // The line number is that of the missing answer (a column list
            // of two lines counts both).
            EXPECT_EQ(std::stoul(m[1].str()), k + 1);
            expect_whole_lines(dir);
            if (HasFailure()) {
                dir.keep();
                return;
            }
        }
    }
}

// ---- warnings -------------------------------------------------------------

// Data read in a layout other than the file's, or left partly unread: the run
// goes on as answered, with a warning on standard error only.
TEST(Warnings, UnreadValuesAndLinesThatDoNotMatchTheColumns) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    struct Case {
        const char* name;
        Answers answers;
        std::string data;
        std::string stderr_text;
    };
    std::string labels_and_more = partition(20, 2);
    labels_and_more.insert(labels_and_more.size() - 1, " 7 8 9");
    const std::vector<Case> cases = {
        {"as_answered", Answers(), kData, ""},
        {"fewer_columns", with([](Answers& a) { a.rows = "30"; a.cols = a.use = "2"; }), kData,
         "torva: warning: d.dat, lines 1 to 20: no line of the data matrix holds 2 values, the number of columns "
         "answered\n"},
        {"fewer_rows", with([](Answers& a) { a.rows = "10"; }), kData,
         "torva: warning: d.dat: 30 values after the last one the run reads were left unread\n"},
        {"values_after_the_partition", with([](Answers& a) { a.start = "1"; }), kData + labels_and_more,
         "torva: warning: d.dat: 3 values after the last one the run reads were left unread\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir(c.name, c.answers.text(), {{"d.dat", c.data}});
        EXPECT_EQ(run_in(dir), 0);
        EXPECT_EQ(dir.read(".stderr"), c.stderr_text);
        EXPECT_EQ(dir.read(".stdout").find("warning"), std::string::npos);
        EXPECT_EQ(dir.read("run.out").find("warning"), std::string::npos);
        if (HasFailure()) dir.keep();
    }
}

// ---- degenerate data ---------------------------------------------------

struct DegenerateCase {
    const char* name;
    Answers answers;
    std::vector<File> files;
    std::vector<std::string> expect;  // lines (or parts) the report or console must show
};

// A kept result that is not a number. Allowed: the eigenvalue report of a
// start (an empty component of a random start has none), and the
// log-likelihood line of a start the search then ignores ("Due to error code").
std::string first_nan(const WorkDir& dir) {
    const std::regex bad(R"((^|\s)(NaN|-?Infinity)(\s|$))");
    for (const char* name : kOutputs) {
        if (!dir.has(name)) continue;
        const auto lines = lines_of(dir.read(name));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!std::regex_search(lines[i], bad)) continue;
            if (std::string(name) == "run.out") {
                if (i > 0 && lines[i - 1].find("Eigenvalues of sample covariance grp") != std::string::npos) continue;
                if (lines[i].rfind("      Log Likelihood = ", 0) == 0) {
                    bool ignored = false;
                    for (std::size_t k = i + 1; k < lines.size() && k <= i + 2; ++k)
                        ignored = ignored || lines[k].find("this solution ignored") != std::string::npos;
                    if (ignored) continue;
                }
            }
            return std::string(name) + " line " + std::to_string(i + 1) + ": " + lines[i];
        }
    }
    return "";
}

// Three values, one component, t components with a common NU started at
// 1e-9, in analysis `mode` (2: g = 1 to 2; 3: two replications).
const std::string kThreeValues = "-1.8012\n-0.7009\n-1.1383\n";

Answers three_values(int mode) {
    return with([mode](Answers& a) {
        a.mode = std::to_string(mode);
        a.rows = "3";
        a.cols = a.use = "1";
        a.groups = "1";
        a.gmax = "2";
        a.nboot = "2";
        a.ncov = "1";
        a.tdist = "y";
        a.nuopt = "3";
        a.nus = {"1e-9"};
        a.nrand = "1";
        a.nkmean = "4";
        a.seeds = {"10990", "21108", "5427"};
    });
}

std::vector<DegenerateCase> degenerate_cases() {
    // 6 distinct observations, each three times.
    std::vector<std::vector<double>> six = blobs(6, 3, 2);
    std::vector<std::vector<double>> few;
    for (int r = 0; r < 3; ++r) few.insert(few.end(), six.begin(), six.end());
    std::vector<std::vector<double>> twice = blobs(12, 3, 2);
    const auto copy = twice;
    twice.insert(twice.end(), copy.begin(), copy.end());
    std::vector<std::vector<double>> constant = blobs(20, 3, 2);
    for (auto& r : constant) r[1] = 2.5;
    // One value of 1e155 (its square overflows).
    std::vector<std::vector<double>> big = blobs(20, 3, 2);
    big[0][0] = 1e155;
    const std::string overflowing = table(big);
    // Scaled so that the fitted log-likelihood is close to 0: the relative
    // convergence test cannot be met before the iteration limit.
    const std::string near_zero = table(blobs(30, 3, 2, 0.3241337135658562)) + partition(30, 2);

    return {
        {"duplicated_observations", with([](Answers& a) { a.rows = "24"; a.nrand = a.nkmean = "3"; }),
         {{"d.dat", table(twice)}}, {"UU here"}},
        {"constant_column_automatic", Answers(), {{"d.dat", table(constant)}},
         {"Due to error code  5  this solution ignored", "Due to error code  1  this solution ignored",
          "No starting solution was accepted for 2 groups; the final fit for 2 groups is skipped."}},
        {"constant_column_partition", with([](Answers& a) { a.start = "1"; }),
         {{"d.dat", table(constant) + partition(20, 2)}}, {"ERROR inverting Sigma New matrix in Mstep"}},
        {"constant_column_random_loadings", with([](Answers& a) { a.loadings = "1"; a.nkmean = "0"; }),
         {{"d.dat", table(constant)}}, {"  Terminal error in matrix inversion. Err. code=", "this solution ignored"}},
        {"more_variables_than_observations",
         with([](Answers& a) { a.rows = "8"; a.cols = a.use = "12"; a.factors = "2"; }),
         {{"d.dat", table(blobs(8, 12, 2))}}, {"UU here"}},
        {"more_variables_random_loadings",
         with([](Answers& a) { a.rows = "8"; a.cols = a.use = "12"; a.loadings = "1"; a.nkmean = "0"; }),
         {{"d.dat", table(blobs(8, 12, 2))}},
         {"  Terminal error in matrix inversion. Err. code=  5", "Due to error code  5  this solution ignored"}},
        {"more_variables_equal_covariances",
         with([](Answers& a) { a.rows = "8"; a.cols = a.use = "12"; a.ncov = "1"; a.start = "1"; }),
         {{"d.dat", table(blobs(8, 12, 2)) + partition(8, 2)}}, {}},
        {"factors_equal_variables", with([](Answers& a) { a.factors = "3"; }), {{"d.dat", kData}}, {}},
        {"factors_above_variables", with([](Answers& a) { a.factors = "5"; a.start = "1"; }),
         {{"d.dat", kData + partition(20, 2)}}, {}},
        // Eigen-based loadings beyond p are 0: the fit runs on p factors and
        // needs no q x q matrices (2000 x 2000, inverted at every step).
        {"factors_far_above_variables", with([](Answers& a) { a.factors = "2000"; }), {{"d.dat", kData}},
         {"UU here"}},
        {"groups_above_distinct_observations", with([](Answers& a) { a.rows = "18"; a.groups = "8"; }),
         {{"d.dat", table(few)}}, {"Due to error code"}},
        {"groups_above_observations", with([](Answers& a) { a.groups = "25"; a.ncov = "1"; }),
         {{"d.dat", kData}}, {"  Problem: No points allocated to compon."}},
        {"component_loses_its_points", with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", kData + parameters(2, 3, 1000.0)}},
         {"  Problem: No points allocated to compon. 2", "           during EM iteration "}},
        {"iteration_limit", with([](Answers& a) { a.rows = "30"; a.start = "1"; }), {{"d.dat", near_zero}},
         {"  Note: This sample did not converge in  1500 iterations."}},
        // t components with a common NU started at 1e-9 on three values: the
        // fits head for a density without bound; analyses 1, 2 and 3
        {"t_nu_from_nearly_zero", three_values(1), {{"d.dat", kThreeValues}}, {"UU here"}},
        {"t_nu_from_nearly_zero_range", three_values(2), {{"d.dat", kThreeValues}}, {"UU here"}},
        {"t_nu_from_nearly_zero_bootstrap", three_values(3), {{"d.dat", kThreeValues}}, {"*****SORTED OUTPUT*****"}},
        // a value whose square overflows: the starting covariance matrix of its
        // group is not finite; under stored parameters its density is zero
        {"value_whose_square_overflows_partition", with([](Answers& a) { a.start = "1"; }),
         {{"d.dat", overflowing + partition(20, 2)}},
         {"  Problem: The starting covariance matrix is not finite for compon. 1"}},
        {"value_whose_square_overflows_parameters", with([](Answers& a) { a.start = "2"; }),
         {{"d.dat", overflowing + parameters(2, 3, 1.0)}}, {"UU here"}},
        // values near the largest double: the mean's sum overflows in the
        // first M-step, and the fit keeps its first iteration
        {"values_whose_sums_overflow",
         with([](Answers& a) {
             a.rows = "6";
             a.cols = a.use = "1";
             a.groups = "1";
             a.ncov = "1";
             a.start = "2";
         }),
         {{"d.dat", "1.5e308\n1.5e308\n1.5e308\n1.4e308\n1.45e308\n1.55e308\n1.5e308\n1\n1\n"}},
         {"  Note: The log-likelihood at iteration     2 is not a finite number.",
          "        The results are those of iteration     1.", "UU here"}},
        {"bootstrap_more_variables_than_observations",
         with([](Answers& a) {
             a.mode = "3";
             a.rows = "8";
             a.cols = a.use = "12";
             a.groups = "1";
             a.nboot = "2";
         }),
         {{"d.dat", table(blobs(8, 12, 2))}}, {"*****SORTED OUTPUT*****"}},
    };
}

void check_degenerate(const DegenerateCase& c) {
    WorkDir dir(c.name, c.answers.text(), c.files);
    EXPECT_EQ(run_in(dir), 0) << dir.read(".stderr");
    EXPECT_EQ(dir.read(".stderr"), "");
    EXPECT_EQ(first_nan(dir), "");
    const std::string shown = dir.read("run.out") + dir.read(".stdout") +
                              (dir.has("boot.txt") ? dir.read("boot.txt") : std::string());
    for (const std::string& e : c.expect) EXPECT_NE(shown.find(e), std::string::npos) << "missing: " << e;
    expect_whole_lines(dir);
    if (::testing::Test::HasFailure()) dir.keep();
}

class Degenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(Degenerate, RunsToTheEndWithoutNotANumber) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    check_degenerate(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, Degenerate, ::testing::ValuesIn(degenerate_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Degenerate t-component fits: the degrees-of-freedom solver can wander to a
// negative nu (the component keeps its previous nu), and a component without
// observations has t-weights that are not numbers (the M-step's zero-weight
// test looks at its plain posterior weight as well).
std::vector<DegenerateCase> t_component_cases() {
    return {
        {"t_more_variables_estimated_nu",
         with([](Answers& a) {
             a.rows = "8";
             a.cols = a.use = "12";
             a.groups = "5";
             a.ncov = "1";
             a.start = "1";
             a.tdist = "y";
             a.nus = {"5", "5", "5", "5", "5"};
         }),
         {{"d.dat", table(blobs(8, 12, 2)) + partition(8, 5)}}, {}},
        {"t_groups_above_distinct_observations",
         with([](Answers& a) {
             a.groups = "5";
             a.tdist = "y";
             a.nuopt = "4";
             a.nrand = "4";
             a.nkmean = "4";
         }),
         {{"d.dat", kData}}, {}},
    };
}

TEST(Degenerate, TComponents) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    for (const DegenerateCase& c : t_component_cases()) {
        SCOPED_TRACE(c.name);
        check_degenerate(c);
    }
}

// A stored group of one or two members with t components whose NU is
// estimated: the equation of such a group starts far from its root, where a
// step of the degrees-of-freedom solver can reach nu <= 0. Each EM cycle
// still raises the log-likelihood, and the fit converges.
std::vector<double> iteration_logliks(const std::string& report) {
    std::vector<double> v;
    const std::string key = " Log-Likelihood at iteration";
    for (const auto& l : lines_of(report)) {
        if (l.rfind(key, 0) != 0) continue;
        const auto eq = l.find(" = ");
        if (eq != std::string::npos) v.push_back(std::strtod(l.c_str() + eq + 3, nullptr));
    }
    return v;
}

TEST(Degenerate, SmallStoredGroupWithEstimatedNu) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    struct Case {
        const char* name;
        int members[3];
        const char* nuopt;
    };
    const Case cases[] = {
        {"small_group_two_members", {20, 38, 2}, "2"},
        {"small_group_one_member", {20, 39, 1}, "2"},
        {"small_group_one_member_common_nu", {20, 39, 1}, "3"},
    };
    const std::string demo = slurp(torva_e2e::source_root() / "examples" / "demo.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string labels;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < c.members[k]; ++m) labels += std::to_string(k + 1) + " ";
        const Answers a = with([&](Answers& x) {
            x.rows = "60";
            x.groups = "3";
            x.ncov = "1";
            x.start = "1";
            x.tdist = "y";
            x.nuopt = c.nuopt;
            x.nus = {"10", "10", "10"};
        });
        WorkDir dir(c.name, a.text(), {{"d.dat", demo + labels + "\n"}});
        EXPECT_EQ(run_in(dir), 0) << dir.read(".stderr");
        const std::vector<double> ll = iteration_logliks(dir.read("run.out"));
        ASSERT_GT(ll.size(), 10u);
        EXPECT_LT(ll.size(), 100u) << "the fit should converge long before the iteration limit";
        for (std::size_t k = 1; k < ll.size(); ++k)
            EXPECT_GE(ll[k], ll[k - 1] - 1e-9 * std::fabs(ll[k - 1])) << "iteration " << k + 1;
        EXPECT_EQ(first_nan(dir), "");
        if (HasFailure()) dir.keep();
    }
}

// Every value near 1e12: the random starts form their moments about
// provisional means, so the run is that of the data less the offset, to the
// digits the shifted values keep (their spacing near 1e12 is 2^-13).
std::string implied_grouping(const std::string& report) {
    const std::string head = " Implied Grouping\n";
    const auto at = report.rfind(head);
    if (at == std::string::npos) return "";
    const auto end = report.find(" Number in each group", at);
    return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Degenerate, DataFarFromZeroFitLikeTheData) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    std::vector<std::vector<double>> far = blobs(20, 3, 2);
    std::vector<std::vector<double>> near = far;
    for (std::size_t j = 0; j < far.size(); ++j) {
        for (std::size_t k = 0; k < far[j].size(); ++k) {
            far[j][k] += 1e12;
            near[j][k] = far[j][k] - 1e12;  // the values the shifted data hold
        }
    }
    const Answers a = with([](Answers& x) { x.nkmean = "0"; });
    WorkDir d0("far_from_zero_plain", a.text(), {{"d.dat", table(near)}});
    WorkDir d1("far_from_zero", a.text(), {{"d.dat", table(far)}});
    ASSERT_EQ(run_in(d0), 0);
    ASSERT_EQ(run_in(d1), 0);
    const std::string r0 = d0.read("run.out");
    const std::string r1 = d1.read("run.out");
    EXPECT_EQ(r1.find("Due to error code"), std::string::npos);
    const std::vector<double> l0 = iteration_logliks(r0);
    const std::vector<double> l1 = iteration_logliks(r1);
    ASSERT_FALSE(l0.empty());
    ASSERT_EQ(l1.size(), l0.size());
    EXPECT_NEAR(l1.back(), l0.back(), 1e-6 * std::fabs(l0.back()));
    EXPECT_EQ(implied_grouping(r1), implied_grouping(r0));
    EXPECT_FALSE(implied_grouping(r0).empty());
    EXPECT_EQ(first_nan(d1), "");
    if (HasFailure()) {
        d0.keep();
        d1.keep();
    }
}

// ---- interrupts ---------------------------------------------------------

// A run long enough to be interrupted while it writes: many random starts.
Answers long_run() {
    return with([](Answers& a) {
        a.nrand = "400";
        a.nkmean = "0";
        a.groups = "3";
    });
}

TEST(Interrupt, LeavesWholeLinesAndLosesNothingWritten) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    const std::string data = table(blobs(60, 3, 3));
    WorkDir full("interrupt_full", long_run().text(), {{"d.dat", data}});
    ASSERT_EQ(run_in(full), 0);
    const char* const files[] = {".stdout", "run.out", "run.m", "run.model"};

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        WorkDir dir("interrupt", long_run().text(), {{"d.dat", data}});
        const pid_t pid = start_in(dir.path());
        // Wait until the report has received its first block of lines (its
        // buffer filled once, half-way through the starts), then interrupt.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::error_code ec;
            const auto size = fs::file_size(dir.path() / "run.out", ec);
            if ((!ec && size > 0) || std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, sig);
        const int status = wait_for(pid);
        EXPECT_EQ(status, 128 + sig) << "the run ended before the interrupt";
        for (const char* name : files) {
            const std::string got = dir.read(name);
            const std::string want = full.read(name);
            EXPECT_TRUE(got.empty() || got.back() == '\n') << name << " ends inside a line";
            EXPECT_EQ(want.compare(0, got.size(), got), 0) << name << " is not a prefix of the full run";
        }
        EXPECT_GT(dir.read("run.out").size(), 0u);
        EXPECT_LT(dir.read("run.out").size(), full.read("run.out").size());
        if (HasFailure()) dir.keep();
    }
}

// The console read by a reader that stops (`torva < answers | head`), or by
// one that never reads (`| sleep`) and an interrupt: the run ends with
// 128 + the signal, every file holding whole lines, a prefix of a full run.
TEST(Interrupt, ConsoleReadersThatStopOrNeverRead) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    const std::string data = table(blobs(60, 3, 3));
    WorkDir full("pipe_full", long_run().text(), {{"d.dat", data}});
    ASSERT_EQ(run_in(full), 0);
    const std::string console = full.read(".stdout");
    const char* const files[] = {"run.out", "run.m", "run.model"};

    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reader stops after 300 lines" : "reader never reads, then SIGINT");
        WorkDir dir("pipe", long_run().text(), {{"d.dat", data}});
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the run holds only the writing end
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        const pid_t pid = start_with_output(dir.path(), fds[1]);
        std::string got;
        if (reads) {
            char c;
            for (int lines = 0; lines < 300 && ::read(fds[0], &c, 1) == 1;) {
                got += c;
                lines += c == '\n';
            }
            ::close(fds[0]);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(pid, SIGINT);
        }
        const int status = wait_at_most(pid, 20);
        if (!reads) ::close(fds[0]);
        EXPECT_EQ(status, 128 + (reads ? SIGPIPE : SIGINT));
        EXPECT_EQ(console.compare(0, got.size(), got), 0);
        for (const char* name : files) {
            const std::string text = dir.read(name);
            const std::string want = full.read(name);
            EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
            EXPECT_EQ(want.compare(0, text.size(), text), 0) << name << " is not a prefix of the full run";
        }
        EXPECT_GT(dir.read("run.out").size(), 0u) << "the report lost the lines written";
        if (HasFailure()) dir.keep();
    }
}

// A console that cannot be written is a failed run, like any other output.
TEST(WriteFailure, ConsoleOnAFullDevice) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    WorkDir dir("console_full", Answers().text(), {{"d.dat", kData}});
    const int out = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(out, 0);
    EXPECT_EQ(wait_at_most(start_with_output(dir.path(), out), 60), 2);
    EXPECT_EQ(dir.read(".stderr"), "torva: cannot write to standard output: No space left on device\n");
    expect_whole_lines(dir);
    if (HasFailure()) dir.keep();
}

// Two bootstrap runs from a partition in one folder at once: fort.40 is the
// whole file of one of them (replaced, never mixed), and the shared bootstrap
// file holds each run's blocks whole, each run's in its own order.
TEST(SharedFiles, TwoRunsInOneFolder) {
    ASSERT_FALSE(binary().empty()) << "TORVA_BINARY must name the built torva";
    Answers a = bootstrap_partition();
    WorkDir single("shared_single", a.text(), {{"d.dat", bootstrap_file(3)}});
    ASSERT_EQ(run_in(single), 0) << single.read(".stderr");
    const std::string boot = single.read("boot.txt");
    // The summary block starts with two empty lines and its heading.
    const auto end_of_first = boot.find("\n\n\n  g= 1   versus g= 2\n");
    ASSERT_NE(end_of_first, std::string::npos) << boot;
    const std::size_t summary = end_of_first + 1;
    const std::string first = boot.substr(0, summary), last = boot.substr(summary);
    const std::size_t side_lines = lines_of(single.read("fort.40")).size();

    WorkDir dir("shared", a.text(), {{"d.dat", bootstrap_file(3)}});
    Answers b = a;
    b.report = "other.out";
    b.script = "other.m";
    b.model = "other.model";
    write_file(dir.path() / "other.txt", b.text());
    const pid_t p1 = start_in(dir.path());
    const pid_t p2 = torva_e2e::start_in(binary(), dir.path(), "other.txt");
    EXPECT_EQ(wait_for(p1), 0);
    EXPECT_EQ(wait_for(p2), 0);
    const std::string both = dir.read("boot.txt");
    EXPECT_TRUE(both == first + first + last + last || both == first + last + first + last) << both;
    const std::string side = dir.read("fort.40");
    EXPECT_TRUE(!side.empty() && side.back() == '\n');
    EXPECT_EQ(lines_of(side).size(), side_lines);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind(".fort.40", 0), 0u) << "left behind: " << e.path();
    if (HasFailure()) dir.keep();
}

}  // namespace
