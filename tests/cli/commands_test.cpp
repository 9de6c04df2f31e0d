// The commands through the real binary: a table of command lines and their
// outcomes (every bad input ends with one line naming what is wrong and
// status 2, and leaves no results), the fits of a bundled data set against
// the dialogue's own numbers for the same settings and seeds, free-parameter
// counts against hand counts, `score` on the training data against
// assignments.csv, the bootstrap's figures, and the progress line.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "e2e/run_binary.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using torva_cli_test::CliFolderTest;
using torva_cli_test::run_cli;
using torva_e2e::make_work_dir;
using torva_e2e::slurp;
using torva_e2e::source_root;
using torva_e2e::write_file;

// Paths lead into the source tree, so the tests use these files as input and write elsewhere; a
// run of the dialogue, which names its data file by a relative name, gets a copy in the test's own
// folder first.
fs::path example(const std::string& name) { return source_root() / "examples" / name; }

// `json::parse` throws on text that is not JSON, so a malformed results file ends the test at this
// call instead of passing on an empty object.
json read_json(const fs::path& p) { return json::parse(slurp(p)); }

// The rows of a CSV file with a header row, as numbers.
std::vector<std::vector<double>> csv_rows(const fs::path& p, std::vector<std::string>* header = nullptr) {
    // Splits on bare commas with no notion of quoting, which suits numeric tables. A comma at the
    // very end of a line adds no cell: "1,2," gives two.
    std::istringstream in(slurp(p));
    std::string line;
    std::vector<std::vector<double>> rows;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ls(line);
        std::string c;
        while (std::getline(ls, c, ',')) cells.push_back(c);
        // The first line is taken as names whether or not the caller asked for them, so a table
        // without a header would lose its first observation here.
        if (first) {
            if (header) *header = cells;
            first = false;
            continue;
        }
        std::vector<double> r;
        // `strtod` is given no end pointer, so a cell that holds text becomes 0 without complaint.
        // Columns that may hold text should be checked through the header, not by value.
        for (const std::string& x : cells) r.push_back(std::strtod(x.c_str(), nullptr));
        rows.push_back(r);
    }
    return rows;
}

// The first 30 rows of the three-group example: quick fits.
std::string small_csv() {
    std::istringstream in(slurp(example("three_groups.csv")));
    std::string out, line;
    for (int i = 0; i <= 30 && std::getline(in, line); ++i) out += line + "\n";
    return out;
}

// Each test works inside `dir_`: relative names given to `run` are resolved there, and the results
// are read back from the same place.
class Commands : public CliFolderTest {
protected:
    Commands() : CliFolderTest("torva_cli") {}
};

// One command line and its expected end. The name also serves as the row's own subfolder, so names
// must differ or rows would see each other's files.
struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written into the run's folder first
    std::vector<std::string> args;
    int status;
    // Left empty when the exact wording cannot be fixed in the table; the general checks on the
    // form of the message still apply then.
    std::string stderr_text;  // the whole of standard error
};

// The expected messages name files, lines and columns literally, so a change in the wording of an
// error has to be made here too. A new row needs no code unless its outcome has a form of its own.
TEST_F(Commands, EachCommandLineEndsAsItShould) {
    const std::string d = small_csv();
    // A complete model with p = 2, so that `score` gets past reading it and the three-column data
    // is what stops the run.
    const std::string model = R"({"g":1,"p":2,"q":1,"covariance":"unrestricted","common_d":false,
        "distribution":"normal","nu_option":null,"weights":[1],"means":[[0,0]],"loadings":[[[1],[0]]],
        "specific_variances":[[1,1]],"nu":null,"centre":null,"scale":null,"columns":["a","b"]})";
    // Relative names such as "d.csv" are the same in many rows; they do not clash because each row
    // runs in a subfolder of its own.
    const std::vector<Row> rows = {
        {"ragged_row", {{"d.csv", "a,b\n1,2\n3\n"}}, {"fit", "d.csv", "--groups", "2"}, 2,
         "torva: d.csv, line 3, column 2 (\"b\"): the row ends after 1 value; the table has 2 columns (line 1)\n"},
        {"extra_value", {{"d.txt", "1 2\n3 4\n5 6 7\n"}}, {"fit", "d.txt", "--groups", "2"}, 2,
         "torva: d.txt, line 3, column 3: a value beyond the table's 2 columns (line 1)\n"},
        {"empty_cell", {{"d.csv", "a,b\n1,2\n,4\n"}}, {"fit", "d.csv", "--groups", "2"}, 2,
         "torva: d.csv, line 3, column 1 (\"a\"): an empty cell; every value must be given\n"},
        {"na_cell", {{"d.tsv", "a\tb\n1\t2\n3\tNA\n"}}, {"fit", "d.tsv", "--groups", "2"}, 2,
         "torva: d.tsv, line 3, column 2 (\"b\"): \"NA\", a missing value; every value must be given\n"},
        {"text_among_numbers", {{"d.csv", "a,b\n1,2\n3,four\n"}}, {"fit", "d.csv", "--groups", "2"}, 2,
         "torva: d.csv, line 3, column 2 (\"b\"): expected a number, found \"four\"\n"},
        {"names_refused_by_no_header", {{"d.csv", "a,b\n1,2\n"}}, {"fit", "d.csv", "--groups", "1", "--no-header"},
         2, "torva: d.csv, line 1, column 1: expected a number, found \"a\"\n"},
        {"missing_data_file", {}, {"fit", "none.csv", "--groups", "2"}, 2,
         "torva: cannot open the file \"none.csv\" for reading: No such file or directory\n"},
        {"data_file_is_a_folder", {}, {"fit", ".", "--groups", "2"}, 2,
         "torva: cannot read the file \".\": Is a directory\n"},
        {"unknown_command", {}, {"plot", "d.csv"}, 2,
         "torva: unknown command \"plot\"; expected fit, bootstrap or score (torva --help lists the options)\n"},
        {"unknown_option", {{"d.csv", d}}, {"fit", "d.csv", "--groups", "2", "--speed", "9"}, 2,
         "torva: The following arguments were not expected: 9 --speed (torva fit --help lists the options)\n"},
        {"groups_range_reversed", {{"d.csv", d}}, {"fit", "d.csv", "--groups", "3:1"}, 2,
         "torva: --groups: expected a largest g of at least the smallest, 3, got 1\n"},
        {"unknown_column", {{"d.csv", d}}, {"fit", "d.csv", "--groups", "2", "--columns", "x1,x9"}, 2,
         "torva: --columns: no column named \"x9\" in d.csv\n"},
        {"out_is_a_file", {{"d.csv", d}, {"o", "x"}}, {"fit", "d.csv", "--groups", "2", "--out", "o"}, 2,
         "torva: --out: \"o\" exists and is not a folder\n"},
        {"results_json_is_a_folder", {{"d.csv", d}, {"o/results.json/x", ""}},
         {"fit", "d.csv", "--groups", "1", "--out", "o", "--quiet"}, 2,
         "torva: cannot write the file \"o/results.json\": Is a directory\n"},
        {"partition_too_short", {{"d.csv", d}, {"l.txt", "1\n3\n"}},
         {"fit", "d.csv", "--groups", "2", "--start", "partition", "l.txt"}, 2,
         "torva: l.txt: expected 30 labels (one per observation), found 2\n"},
        {"partition_label_not_whole", {{"d.csv", "a\n1\n2\n3\n"}, {"l.txt", "1\n2\n1.5\n"}},
         {"fit", "d.csv", "--groups", "2", "--start", "partition", "l.txt"}, 2,
         "torva: l.txt, line 3, value 1: expected a whole-number label, found \"1.5\"\n"},
        {"partition_label_above_g", {{"d.csv", "a\n1\n2\n3\n"}, {"l.txt", "1, 2, 3\n"}},
         {"fit", "d.csv", "--groups", "2", "--start", "partition", "l.txt"}, 2,
         "torva: l.txt, line 1, value 3: label 3 is outside 1 to 2\n"},
        {"parameters_short", {{"d.csv", "a\n1\n2\n3\n"}, {"p.txt", "0 1\n"}},
         {"fit", "d.csv", "--groups", "1", "--start", "parameters", "p.txt"}, 2,
         "torva: p.txt: expected 3 values (for each of 1 components 1 means and 1 covariance entries, then 1 "
         "proportions), found 2\n"},
        {"parameters_text", {{"d.csv", "a\n1\n2\n3\n"}, {"p.txt", "0 one 1\n"}},
         {"fit", "d.csv", "--groups", "1", "--start", "parameters", "p.txt"}, 2,
         "torva: p.txt, line 1, value 2: expected a finite number, found \"one\"\n"},
        {"partition_group_without_members", {{"d.csv", "a\n1\n2\n3\n"}, {"l.txt", "1 2 2\n"}},
         {"fit", "d.csv", "--groups", "3", "--start", "partition", "l.txt"}, 2,
         "torva: l.txt: group 3 has no members\n"},
        {"scale_constant_column", {{"d.csv", "a,b\n1,5\n2,5\n3,5\n"}}, {"fit", "d.csv", "--groups", "1", "--scale"}, 2,
         "torva: d.csv: column 2 has no positive variance, so the data cannot be standardised\n"},
        {"seed_outside_the_generator", {{"d.csv", d}}, {"fit", "d.csv", "--groups", "2", "--seed", "99999999,1,1"}, 2,
         "torva: --seed: seed 1 must lie in 0 to 30268, got 99999999\n"},
        {"groups_beyond_storage", {{"d.csv", d}}, {"fit", "d.csv", "--groups", "2000000000", "--quiet"}, 1,
         ""},  // the storage figure: checked below
        {"score_model_missing_field", {{"d.csv", "a,b\n1,2\n"}, {"m.json", R"({"g":1})"}},
         {"score", "m.json", "d.csv"}, 2, "torva: m.json: the field \"p\" is missing\n"},
        {"score_wrong_column_count", {{"d.csv", "1,2,3\n4,5,6\n"}, {"m.json", model}}, {"score", "m.json", "d.csv"},
         2, "torva: d.csv: 3 columns, but the model of m.json has p = 2 (choose them with --columns)\n"},
        {"score_model_not_json", {{"d.csv", "a,b\n1,2\n"}, {"m.json", "g = 1\n"}}, {"score", "m.json", "d.csv"}, 2,
         ""},
        {"help", {}, {"fit", "--help"}, 0, ""},
    };
    // Each row goes through the same steps: lay out the files, run, compare the status, then check
    // the message. The checks are EXPECTs, so one failing row does not hide the rows after it.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path sub = dir_ / r.name;
        fs::create_directories(sub);
        for (const auto& [name, text] : r.files) {
            // Creating the parent folders is what turns the entry "o/results.json/x" into a folder
            // named results.json, standing where the run wants to write its file.
            fs::create_directories((sub / name).parent_path());
            // An entry with empty text whose name ends in "x" asks for its parent folder alone,
            // and no file is written. The file named "o" with the text "x" is still written, since
            // its text is not empty.
            if (!text.empty() || name.back() != 'x') write_file(sub / name, text);
        }
        // The run leaves its two output streams in `.stdout` and `.stderr` inside the row's
        // folder, where the checks below pick them up.
        EXPECT_EQ(run_cli(sub, r.args), r.status);
        const std::string e = slurp(sub / ".stderr");
        // A row that succeeds is a request for help: the option list belongs on standard output,
        // with standard error empty. The `continue` is needed because the checks further down
        // demand the opposite.
        if (r.status == 0) {
            EXPECT_EQ(e, "");
            EXPECT_NE(slurp(sub / ".stdout").find("--max-iter"), std::string::npos);
            continue;
        }
        if (!r.stderr_text.empty()) {
            EXPECT_EQ(e, r.stderr_text);
        }
        // The field is a `const char*`, so one side is made a `std::string` to compare the
        // characters and not the pointers. The figures in this message are left open; its
        // beginning and its end are fixed.
        if (r.name == std::string("groups_beyond_storage")) {
            EXPECT_EQ(e.rfind("torva: the run needs ", 0), 0u) << e;
            EXPECT_NE(e.find(" can be had\n"), std::string::npos) << e;
        }
        // `rfind` with position 0 can match only at the very start, so this is a test for a
        // prefix.
        EXPECT_EQ(e.rfind("torva: ", 0), 0u) << e;
        // Counting line ends catches both a second line of output and a message that lacks its
        // final newline.
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
        EXPECT_EQ(slurp(sub / ".stdout"), "");
        // Asks for a regular file, not mere existence, so a folder of that name would not count as
        // a result.
        EXPECT_FALSE(fs::is_regular_file(sub / "results.json"));
        // Matters most for the row where results.json is a folder: the write fails at the last
        // step, and the partly written file must not be left beside it.
        EXPECT_FALSE(fs::exists(sub / "o" / "results.json.partial"));
    }
}

// The dialogue's answers for analysis 2 (a range of g) on three_groups.dat.
std::string range_answers(int q, int gmin, int gmax) {
    // The answers go in the order of the dialogue's prompts, one to a line, so one missing answer
    // would shift the rest. The tail stands for 5 random starts, 100 per cent subsamples, 5
    // k-means starts, separate D, the default loadings and the seeds 1, 2, 3, as in the command
    // line it is compared with.
    std::ostringstream a;
    // The output names carry q, so the run for q = 2 does not overwrite the report of the run for
    // q = 1.
    a << "2\nthree_groups.dat\nrun" << q << ".out\nrun" << q << ".m\nrun" << q << ".model\n150\n4\n4\n0\n" << q
      << "\n0\n" << gmin << "\n" << gmax << "\n2\n3\nn\n5\n100\n5\n0\n0\n1\n2\n3\n";
    return a.str();
}

// Each final fit of a dialogue run: the trace of its report's "Log-Likelihood
// at iteration" lines, and the log-likelihood of its final E-step, the
// console's "Log-Likelihood=" line that follows the last of them.
struct DialogueFit {
    // One value per iteration, in order, so the size is also the number of iterations of the fit.
    std::vector<double> trace;
    // Stays 0 if the console holds no matching line, which then shows up as a mismatch in the
    // comparison with results.json.
    double log_likelihood = 0.0;
};

// Works in two passes: the report gives the number of fits and their traces, then the console is
// searched for the end of each trace to find the final log-likelihood. The fits come back in the
// order of the report.
std::vector<DialogueFit> dialogue_fits(const std::string& report, const std::string& console) {
    std::vector<DialogueFit> fits;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // The heading opens a new fit, and the iteration lines after it belong to that fit until
        // the next heading.
        if (line.find("Progress at Each Iteration") != std::string::npos) fits.emplace_back();
        const std::string key = "Log-Likelihood at iteration";
        // Iteration lines before the first heading have no fit to go to and are passed over;
        // without the check on `fits`, `back()` would be called on an empty vector.
        if (!fits.empty() && line.find(key) != std::string::npos)
            fits.back().trace.push_back(std::strtod(line.substr(line.find('=') + 1).c_str(), nullptr));
    }
    // The console shows every iteration of every fit; a final fit's last
    // iteration line is followed by its final E-step's line.
    std::vector<std::string> lines;
    std::istringstream cs(console);
    while (std::getline(cs, line)) lines.push_back(line);
    // Moves forward past each match, so two fits with the same last line cannot both take the same
    // place in the console. This relies on the console showing the final fits in the report's
    // order.
    std::size_t from = 0;
    for (DialogueFit& f : fits) {
        std::ostringstream last;
        // Builds the start of the line looked for; a trace of 12 values gives " Log-Likelihood at
        // iteration 12  = ". The spacing must agree with the console's own, or nothing matches.
        last << " Log-Likelihood at iteration " << f.trace.size() << "  = ";
        // The bound `i + 2` keeps the look two lines ahead inside the vector.
        for (std::size_t i = from; i + 2 < lines.size(); ++i) {
            // Three things must agree: the iteration number, its value, and a " Log-Likelihood="
            // line two lines below. The number alone would also match iterations of the search's
            // trial fits.
            if (lines[i].rfind(last.str(), 0) == 0 &&
                std::strtod(lines[i].substr(lines[i].find('=') + 1).c_str(), nullptr) == f.trace.back() &&
                lines[i + 2].rfind(" Log-Likelihood=", 0) == 0) {
                // The prefix " Log-Likelihood=" is 16 characters long, counting its leading space,
                // so the number starts right there.
                f.log_likelihood = std::strtod(lines[i + 2].substr(16).c_str(), nullptr);
                from = i + 3;
                break;
            }
        }
    }
    return fits;
}

// Free parameters by hand: g - 1 proportions, g p means, loadings once (equal
// matrices) or per component, D once (common) or per component, and the
// estimated degrees of freedom.
// Unrestricted matrices, one D per component: a covariance counts
// min(pq + p - q(q-1)/2, p(p+1)/2).
long long hand_count(int g, int p, int q) {
    // For p = 4, q = 1 this is min(4 + 4 - 0, 10) = 8; for q = 2 it is min(8 + 4 - 1, 10) = 10,
    // where the bound takes hold. With g = 3 and q = 2 the total is 2 + 12 + 30 = 44.
    const long long per = std::min<long long>(static_cast<long long>(p) * q + p - q * (q - 1) / 2, p * (p + 1) / 2);
    return (g - 1) + static_cast<long long>(g) * p + g * per;
}

// The counts of starts given run exactly (below 2 g too) and are written as
// given; counts not given run the library's default, 10 grown to 2 g, and are
// written as null.
TEST_F(Commands, GivenStartCountsRunExactly) {
    // Six groups make 2 g = 12, which is above the default of 10, so a count that has grown can be
    // told from one that has not.
    const std::string data = example("three_groups.csv").string();
    // Three iterations are enough, because the test looks at how many starts were run and not at
    // how good the fits are.
    const std::vector<std::string> common = {"--groups", "6", "--seed", "1,2,3", "--search-max-iter", "3",
                                             "--max-iter", "3", "--quiet"};
    // Runs one fit into its own folder and hands back its results; `starts` holds just the options
    // under test, so an option left out there is truly not given to the program.
    auto fit = [&](std::vector<std::string> starts, const std::string& out) {
        std::vector<std::string> args = {"fit", data, "--out", out};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), starts.begin(), starts.end());
        EXPECT_EQ(run(args), 0) << err();
        return read_json(dir_ / out / "results.json");
    };
    // Three starts in total is well below 2 g = 12, so any growth of a given count would show.
    const json given = fit({"--random-starts", "0", "--kmeans-starts", "3"}, "given");
    EXPECT_EQ(given["fits"][0]["starts"].size(), 3u);
    EXPECT_EQ(given["settings"]["kmeans_starts"], 3);
    EXPECT_EQ(given["settings"]["random_starts"], 0);
    // With random starts fixed at 0, the whole list of starts comes from the k-means count that
    // was not given, and that grows from 10 to 12.
    const json grown = fit({"--random-starts", "0"}, "grown");
    EXPECT_EQ(grown["fits"][0]["starts"].size(), 12u);
    EXPECT_TRUE(grown["settings"]["kmeans_starts"].is_null());
}

// The dialogue's numbers serve as the reference: its runs come first, then a single `fit` covers
// the same six pairs, and the two are compared pair by pair. The second half checks that the
// written files agree with the chosen fit.
TEST_F(Commands, FitsEveryPairWithTheDialoguesNumbers) {
    // The scripted answers name the data file without a folder, so it has to lie in the folder
    // where the dialogue runs.
    fs::copy_file(example("three_groups.dat"), dir_ / "three_groups.dat");
    // Analysis 2 takes a range of g but a single q, so each q needs a run of its own.
    for (int q = 1; q <= 2; ++q) {
        write_file(dir_ / ("answers" + std::to_string(q)), range_answers(q, 1, 3));
        ASSERT_EQ(torva_e2e::run_in(torva_e2e::torva_binary(), dir_, "answers" + std::to_string(q)), 0);
        // The next run writes to the same `.stdout`, so the console text is moved aside before it
        // is lost.
        fs::rename(dir_ / ".stdout", dir_ / ("console" + std::to_string(q)));
    }
    // The start counts and seeds repeat those in `range_answers`; a change to one side has to be
    // made on the other, or the traces will part.
    ASSERT_EQ(run({"fit", "--legacy", example("three_groups.csv").string(), "--groups", "1:3", "--factors", "1:2",
                   "--random-starts", "5", "--kmeans-starts", "5", "--seed", "1,2,3", "--out", "res"}),
              0)
        << err();
    EXPECT_EQ(err(), "");  // no progress line when standard error is not a terminal
    EXPECT_NE(out().find("[BIC]"), std::string::npos);
    const json j = read_json(dir_ / "res" / "results.json");
    EXPECT_EQ(j["data"]["n"], 150);
    EXPECT_EQ(j["data"]["columns"], json::parse(R"(["x1","x2","x3","x4"])"));
    // Three values of g times two of q. This is an ASSERT because the loop below indexes into the
    // list.
    ASSERT_EQ(j["fits"].size(), 6u);
    const double ln_n = std::log(150.0);
    double best_bic = INFINITY;
    int best = -1;
    for (int q = 1; q <= 2; ++q) {
        const std::vector<DialogueFit> dialogue = dialogue_fits(slurp(dir_ / ("run" + std::to_string(q) + ".out")),
                                                                slurp(dir_ / ("console" + std::to_string(q))));
        ASSERT_EQ(dialogue.size(), 3u);
        for (int g = 1; g <= 3; ++g) {
            // The list runs through g within each q, so g = 1, q = 2 is at index 3.
            const int index = (q - 1) * 3 + (g - 1);
            SCOPED_TRACE("g = " + std::to_string(g) + ", q = " + std::to_string(q));
            const json& f = j["fits"][index];
            EXPECT_EQ(f["g"], g);
            EXPECT_EQ(f["q"], q);
            EXPECT_EQ(f["status"], 0);
            // Five random and five k-means starts, as asked on the command line.
            EXPECT_EQ(f["starts"].size(), 10u);
            // The comparison is exact, with no tolerance: the report must print enough digits to
            // read back as the same doubles, and both routes must do the same arithmetic in the
            // same order.
            EXPECT_EQ(f["trace"].get<std::vector<double>>(), dialogue[g - 1].trace);
            EXPECT_EQ(f["log_likelihood"].get<double>(), dialogue[g - 1].log_likelihood);
            EXPECT_EQ(f["iterations"], static_cast<int>(dialogue[g - 1].trace.size()));
            // The data has four variables. For g = 3, q = 1 the count is 2 + 12 + 3 * 8 = 38.
            const long long k = hand_count(g, 4, q);
            EXPECT_EQ(f["free_parameters"], k);
            const double ll = f["log_likelihood"].get<double>();
            // Recomputed from the log-likelihood in the file, so the count, the sample size and
            // the sign convention (smaller is better) are checked together.
            EXPECT_DOUBLE_EQ(f["bic"].get<double>(), -2.0 * ll + k * ln_n);
            EXPECT_DOUBLE_EQ(f["aic"].get<double>(), -2.0 * ll + 2.0 * k);
            // In this sign convention ICL is BIC plus a non-negative entropy term, which is 0 for
            // a single component; the small allowance covers rounding in that case.
            EXPECT_GE(f["icl"].get<double>(), f["bic"].get<double>() - 1e-9);
            // The strict comparison keeps the earlier fit on a tie, so the expected choice is the
            // first smallest BIC in list order.
            if (f["bic"].get<double>() < best_bic) {
                best_bic = f["bic"].get<double>();
                best = index;
            }
        }
    }
    EXPECT_EQ(j["chosen"]["bic"]["fit"], best);
    EXPECT_EQ(j["chosen"]["bic"]["g"], 3);  // three well-separated groups

    // assignments.csv and model.json belong to the chosen fit.
    std::vector<std::string> header;
    const auto rows = csv_rows(dir_ / "res" / "assignments.csv", &header);
    // Taken from the file and not written as constants, so the checks on the columns follow
    // whichever q wins.
    const int g = j["chosen"]["bic"]["g"], q = j["chosen"]["bic"]["q"];
    EXPECT_EQ(rows.size(), 150u);
    // Three fixed columns, one for each component and one for each factor score: g = 3 and q = 1
    // make 7.
    EXPECT_EQ(header.size(), static_cast<std::size_t>(3 + g + q));
    EXPECT_EQ(header.back(), "score_" + std::to_string(q));
    const json m = read_json(dir_ / "res" / "model.json");
    EXPECT_EQ(m["g"], g);
    EXPECT_EQ(m["means"], j["fits"][best]["means"]);
}

// One fit through the dialogue (analysis 1) and through `torva fit` with
// the options that mean the same answers: the same trace and log-likelihood.
struct SameAnswers {
    // Also the name of the output folder for the case's command-line run, so it must be unique in
    // the table.
    const char* name;
    int g, q;
    // Counted from 1, in the order wanted: {3, 1} puts the third column first, and the command
    // line's list must keep that order.
    std::vector<int> columns;  // the dialogue's column list, empty for all four
    bool scale;
    // An `ncov` of 1 means equal matrices and 2 one matrix per component; `d_option` 1 is a common
    // D, asked for only when `ncov` is 2; `loadings` 1 is the random choice.
    int ncov, d_option, loadings;
    // The t options are 1 fixed, 2 per component, 3 common and 4 moments, matching the words that
    // `--t` takes in the table.
    int nu_option;  // 0 normal
    // Written into the answers for options 1 to 3. Option 4 is given no starting value, so the
    // field is ignored there.
    double nu;
    bool partition;  // start from the true groups, else the automatic search
    // Used by the automatic search alone; a case that starts from a partition leaves them 0 and
    // they reach neither run.
    int nrand, psub, nkmean;
    std::vector<std::string> options;  // the command line's
};

// Which questions come, and in what order, depends on earlier answers, so the branches here mirror
// the dialogue's own. An answer too many or too few would be read as the reply to a later
// question.
std::string dialogue_answers(const SameAnswers& c) {
    std::ostringstream a;
    a << "1\n" << (c.partition ? "part.dat" : "three_groups.dat") << "\nrun.out\nrun.m\nrun.model\n150\n4\n";
    // Taking all four columns needs just the count. A subset needs the count and then the list, so
    // {3, 1} gives "2" and, on the next line, "3 1".
    if (c.columns.empty()) {
        a << "4\n";
    } else {
        a << c.columns.size() << "\n";
        for (int k : c.columns) a << k << " ";
        a << "\n";
    }
    // The last number in this group is the kind of start: 1 for a given partition, 3 for the
    // automatic search.
    a << "0\n" << c.q << "\n" << (c.scale ? 1 : 0) << "\n" << c.g << "\n" << c.ncov << "\n"
      << (c.partition ? 1 : 3) << "\n";
    // The question about D comes at this point for a partition start, but after the start counts
    // for the search, which is why it is written in two places.
    if (c.partition && c.ncov == 2) a << c.d_option << "\n";
    if (c.nu_option == 0) {
        a << "n\n";
    } else {
        a << "y\n" << c.nu_option << "\n";
        // Fixed and per-component degrees of freedom are asked for once per component, so g = 3
        // with 10 gives "y", "2" and then three lines of 10. The common option asks for a single
        // value.
        if (c.nu_option <= 2)
            for (int i = 0; i < c.g; ++i) a << c.nu << "\n";
        if (c.nu_option == 3) a << c.nu << "\n";
    }
    // The counts, the kind of loadings and the seeds 7, 8, 9 belong to the search; a run from a
    // partition ends with the t questions.
    if (!c.partition) {
        a << c.nrand << "\n" << c.psub << "\n" << c.nkmean << "\n";
        if (c.ncov == 2) a << c.d_option << "\n";
        a << c.loadings << "\n7\n8\n9\n";
    }
    return a.str();
}

// Each case states one model twice, as answers and as options, and both must lead to the same fit.
// A new case has to keep its two halves in step, since nothing else ties them together.
TEST_F(Commands, EachOptionMeansTheDialoguesAnswer) {
    fs::copy_file(example("three_groups.dat"), dir_ / "three_groups.dat");
    // For a partition start the dialogue reads the labels from the data file itself, straight
    // after the observations, so the two files are joined into one.
    write_file(dir_ / "part.dat", slurp(example("three_groups.dat")) + slurp(example("three_groups_labels.txt")));
    const std::string labels = example("three_groups_labels.txt").string();
    // The column case mixes a name with a number in `--columns` ("x3,1"), so both ways of naming a
    // column are exercised in one list.
    const std::vector<SameAnswers> cases = {
        {"equal_matrices_two_factors", 3, 2, {}, false, 1, 1, 0, 0, 0, false, 3, 100, 3,
         {"--covariance", "equal"}},
        {"common_d_random_loadings_subsample", 2, 1, {}, false, 2, 1, 1, 0, 0, false, 3, 60, 2,
         {"--common-d", "--loadings", "random", "--subsample", "60"}},
        {"t_per_component", 3, 1, {}, false, 2, 0, 0, 2, 10, false, 2, 100, 2, {"--t", "per_component", "--nu", "10"}},
        {"t_fixed_scaled", 3, 1, {}, true, 2, 0, 0, 1, 5, false, 2, 100, 2,
         {"--t", "fixed", "--nu", "5", "--scale"}},
        {"t_common", 2, 1, {}, false, 2, 0, 0, 3, 8, false, 2, 100, 2, {"--t", "common", "--nu", "8"}},
        {"t_moments", 3, 1, {}, false, 2, 0, 0, 4, 0, false, 2, 100, 2, {"--t", "moments"}},
        {"column_subset", 2, 1, {3, 1}, false, 2, 0, 0, 0, 0, false, 2, 100, 2, {"--columns", "x3,1"}},
        {"partition_common_d", 3, 1, {}, false, 2, 1, 0, 0, 0, true, 0, 0, 0,
         {"--start", "partition", labels, "--common-d"}},
        {"partition_t_moments", 3, 2, {}, false, 2, 0, 0, 4, 0, true, 0, 0, 0,
         {"--start", "partition", labels, "--t", "moments"}},
    };
    for (const SameAnswers& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers and the dialogue's output files are overwritten by each case, so the
        // reference fit must be read before the next case starts.
        write_file(dir_ / "answers", dialogue_answers(c));
        ASSERT_EQ(torva_e2e::run_in(torva_e2e::torva_binary(), dir_, "answers"), 0) << slurp(dir_ / ".stdout");
        const std::vector<DialogueFit> dialogue = dialogue_fits(slurp(dir_ / "run.out"), slurp(dir_ / ".stdout"));
        // Analysis 1 fits a single g and q, so exactly one fit is expected; the ASSERT also guards
        // the use of element 0.
        ASSERT_EQ(dialogue.size(), 1u);
        // The seeds are passed in each case, though the dialogue is asked for them only when it
        // searches; a partition start must give the same fit regardless.
        std::vector<std::string> args = {"fit", "--legacy", example("three_groups.csv").string(), "--groups", std::to_string(c.g),
                                         "--factors", std::to_string(c.q), "--seed", "7,8,9", "--quiet", "--out",
                                         c.name};
        // The start counts belong to the search. A partition case brings `--start` in its own
        // options instead.
        if (!c.partition)
            args.insert(args.end(), {"--random-starts", std::to_string(c.nrand), "--kmeans-starts",
                                     std::to_string(c.nkmean)});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(args), 0) << err();
        const json f = read_json(dir_ / c.name / "results.json")["fits"][0];
        // Exact equality again: one different random draw, or another starting value, would change
        // the trace from its first entries on.
        EXPECT_EQ(f["trace"].get<std::vector<double>>(), dialogue[0].trace);
        EXPECT_EQ(f["log_likelihood"].get<double>(), dialogue[0].log_likelihood);
    }
}

TEST_F(Commands, FreeParametersMatchHandCounts) {
    // Thirty observations are enough, because the count depends on the shape of the model and not
    // on the data.
    write_file(dir_ / "d.csv", small_csv());
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int g;
        // Written as a sum in the table so each part can be checked by eye. For q = 2, p = 4 with
        // a common D, a component's loadings count 8 - 1 = 7, since a rotation of the two factors
        // takes away one; three components and one D give 2 + 12 + 21 + 4 = 39.
        long long k;
    };
    // The figures written out by hand (g - 1 + g p + loadings + D + nu), a
    // covariance beyond the bound counted as the full one it equals: p = 2,
    // q = 1 is the 2 x 2 covariance (3), p = 4, q = 2 the 4 x 4 one (10).
    const std::vector<Case> cases = {
        {"p3_unrestricted", {"--columns", "1,2,3"}, 2, 1 + 6 + 6 + 6},                   // 19
        {"p3_common_d", {"--columns", "1,2,3", "--common-d"}, 2, 1 + 6 + 6 + 3},         // 16
        {"p3_equal", {"--columns", "1,2,3", "--covariance", "equal"}, 2, 1 + 6 + 3 + 3},  // 13
        {"p2_unrestricted", {"--columns", "1,2"}, 2, 1 + 4 + 3 + 3},                     // 11
        {"p2_common_d", {"--columns", "1,2", "--common-d"}, 2, 1 + 4 + 4 + 2},           // 11
        {"p2_equal", {"--columns", "1,2", "--covariance", "equal"}, 2, 1 + 4 + 3},        // 8
        {"t_fixed", {"--columns", "1,2,3", "--t", "fixed"}, 2, 19},
        {"t_per_component", {"--columns", "1,2,3", "--t", "per_component"}, 2, 19 + 2},
        {"t_common", {"--columns", "1,2,3", "--t", "common"}, 2, 19 + 1},
        {"t_moments", {"--columns", "1,2,3", "--t", "moments"}, 2, 19 + 2},
        {"q2_unrestricted", {"--factors", "2"}, 3, 2 + 12 + 3 * 10},  // 44
        {"q2_common_d", {"--factors", "2", "--common-d"}, 3, 2 + 12 + 3 * 7 + 4},  // 39
        {"q2_equal_t_common", {"--factors", "2", "--covariance", "equal", "--t", "common"}, 3,
         2 + 12 + 10 + 1},  // 25
    };
    // The table leaves q out except for the cases named q2, so the other cases rest on the
    // program's default of one factor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two starts of each kind keep the runs short; which optimum is reached does not affect
        // the count.
        std::vector<std::string> args = {"fit", "--legacy", "d.csv", "--groups", std::to_string(c.g), "--random-starts", "2",
                                         "--kmeans-starts", "2", "--seed", "1,2,3", "--quiet", "--out", c.name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(args), 0) << err();
        const json f = read_json(dir_ / c.name / "results.json")["fits"][0];
        EXPECT_EQ(f["free_parameters"], c.k);
        // The same count has to be used for the penalty. With k = 19 the penalty is 19 ln 30,
        // about 64.6.
        EXPECT_DOUBLE_EQ(f["bic"].get<double>(), -2.0 * f["log_likelihood"].get<double>() + c.k * std::log(30.0));
    }
}

// Several model families in one run: every (family, g, q) in results.json
// with its family, the choice the smallest BIC and ICL over all of them
// among the fits that are not degenerate, and the summary naming families.
TEST_F(Commands, FamiliesAreRankedInOneTable) {
    // Two covariance kinds, two distributions and two values of g make eight fits. `--t common`
    // says how the t families treat their degrees of freedom and leaves the normal ones alone.
    ASSERT_EQ(run({"fit", example("three_groups.csv").string(), "--groups", "2:3", "--covariance",
                   "unrestricted,equal", "--distribution", "normal,t", "--t", "common", "--random-starts", "3",
                   "--kmeans-starts", "3", "--seed", "1,2,3", "--out", "res"}),
              0)
        << err();
    const json j = read_json(dir_ / "res" / "results.json");
    // In the order of the fits: the distribution changes slowest, then the covariance, then g. The
    // lookups by `i / 2` below depend on that.
    const std::vector<std::string> families = {"normal unrestricted separate-d", "normal equal",
                                               "t unrestricted separate-d", "t equal"};
    ASSERT_EQ(j["fits"].size(), 8u);
    ASSERT_EQ(j["settings"]["families"].size(), 4u);
    // The same search is done for both criteria, as BIC and ICL may pick different fits.
    for (const char* criterion : {"bic", "icl"}) {
        int best = -1;
        for (int i = 0; i < 8; ++i) {
            const json& f = j["fits"][i];
            // Each family holds two neighbouring fits, so index 5 is family 2 with g = 3.
            EXPECT_EQ(f["family"], families[i / 2]);
            EXPECT_EQ(f["g"], 2 + i % 2);
            // These fits may not be chosen: a degenerate one can have a very large log-likelihood
            // and would win unfairly, and one with a null criterion has nothing to compare. The
            // null test must come before the value is read as a number, which would throw.
            if (f["degenerate"].get<bool>() || f[criterion].is_null() || f["status"].get<int>() > 0) continue;
            if (best < 0 || f[criterion].get<double>() < j["fits"][best][criterion].get<double>()) best = i;
        }
        // Stops the test if nothing could be ranked; with `best` still -1 the lookups after it
        // would mean nothing.
        ASSERT_GE(best, 0);
        EXPECT_EQ(j["chosen"][criterion]["fit"], best) << criterion;
        EXPECT_EQ(j["chosen"][criterion]["family"], families[best / 2]);
    }
    // Family 2 is the first of the t families, so the option given by `--t` must be recorded
    // there.
    EXPECT_EQ(j["settings"]["families"][2]["nu_option"], "common");
    const json model = read_json(dir_ / "res" / "model.json");
    const json& chosen = j["fits"][j["chosen"]["bic"]["fit"].get<int>()];
    EXPECT_EQ(model["g"], chosen["g"]);
    EXPECT_EQ(model["means"], chosen["means"]);
    // With several families in the run the table starts with a family column.
    EXPECT_EQ(out().rfind("family ", 0), 0u) << out();
    EXPECT_NE(out().find("\nbest by BIC: 1. " + j["chosen"]["bic"]["family"].get<std::string>()), std::string::npos)
        << out();
}

// A range of q stops where every covariance is B B' + D (p = 4: q = 3),
// with a note; a q asked alone beyond it runs, flagged.
TEST_F(Commands, FactorsPastTheFullCovarianceAreLeftOutOfARange) {
    const std::string data = example("three_groups.csv").string();
    // With p = 4 any covariance matrix can be written as its smallest eigenvalue times the
    // identity plus a matrix of rank 3 at most, so three factors already reach them all and q = 4
    // and 5 add nothing.
    ASSERT_EQ(run({"fit", data, "--groups", "1", "--factors", "1:5", "--out", "range"}), 0);
    const std::string note = "--factors: q = 4:5 not fitted: with p = 4 variables, q = 3 already spans every "
                             "covariance matrix";
    // The note is the whole of standard error, which also shows that leaving values out of a range
    // does not count as an error.
    EXPECT_EQ(err(), "torva: " + note + "\n");
    json j = read_json(dir_ / "range" / "results.json");
    EXPECT_EQ(j["notes"], json::array({note}));
    // What remains of 1:5 is q = 1, 2 and 3.
    ASSERT_EQ(j["fits"].size(), 3u);
    EXPECT_EQ(j["fits"][2]["q"], 3);

    // The same excess q asked for by itself is a deliberate request, so it is fitted without a
    // note; the warning is carried by the fit's flags instead.
    ASSERT_EQ(run({"fit", data, "--groups", "1", "--factors", "4", "--out", "alone"}), 0);
    EXPECT_EQ(err(), "");
    // `j` is reused for the second run, so anything needed from the first has to be checked before
    // this line.
    j = read_json(dir_ / "alone" / "results.json");
    const json& f = j["fits"][0];
    EXPECT_EQ(f["q"], 4);
    EXPECT_FALSE(f["identified"].get<bool>());
    EXPECT_NE(std::find(f["flags"].begin(), f["flags"].end(), "not_identified"), f["flags"].end());
    // Four means and the ten entries of a full 4 x 4 covariance; the plain formula would give 16 +
    // 4 - 6 = 14 for the matrix, and the bound brings it to 10. One component has no free
    // proportion.
    EXPECT_EQ(f["free_parameters"], 4 + 10);
    EXPECT_NE(out().find("not_identified"), std::string::npos) << out();
    EXPECT_NE(out().find("\n* flagged fit, ! degenerate fit (not chosen by BIC or ICL unless --choose-degenerate)"),
              std::string::npos)
        << out();
}

// A text label column left out by --columns is never parsed, and the
// columns taken by a range give the same fit as the plain file.
TEST_F(Commands, ColumnsByRangeLeaveATextColumnAlone) {
    std::istringstream in(slurp(example("three_groups.csv")));
    std::string line, labelled;
    // Puts a text column in front: the header gains "label" and the rows "obs 1", "obs 2" and so
    // on, which moves the four variables to columns 2 to 5.
    for (int i = 0; std::getline(in, line); ++i) labelled += (i == 0 ? "label" : "obs " + std::to_string(i)) + "," + line + "\n";
    write_file(dir_ / "labelled.csv", labelled);
    const std::vector<std::string> common = {"--groups", "2", "--random-starts", "2", "--kmeans-starts", "2",
                                             "--seed", "1,2,3", "--quiet"};
    std::vector<std::string> a = {"fit", example("three_groups.csv").string(), "--out", "plain"};
    // The range counts from 1 and includes both ends, so 2:5 is x1 to x4.
    std::vector<std::string> b = {"fit", "labelled.csv", "--columns", "2:5", "--out", "labelled"};
    a.insert(a.end(), common.begin(), common.end());
    b.insert(b.end(), common.begin(), common.end());
    ASSERT_EQ(run(a), 0) << err();
    ASSERT_EQ(run(b), 0) << err();
    const json x = read_json(dir_ / "plain" / "results.json"), y = read_json(dir_ / "labelled" / "results.json");
    // The names must come from the selected columns, not from the first four of the file.
    EXPECT_EQ(y["data"]["columns"], x["data"]["columns"]);
    // Compared exactly: once the label column is dropped, the two runs have the same data, seeds
    // and starts.
    EXPECT_EQ(y["fits"][0]["log_likelihood"], x["fits"][0]["log_likelihood"]);
    std::vector<std::string> c = {"fit", "labelled.csv", "--columns", "1:3", "--out", "bad"};
    c.insert(c.end(), common.begin(), common.end());
    EXPECT_EQ(run(c), 2);
    EXPECT_EQ(err(), "torva: labelled.csv, line 2, column 1 (\"label\"): expected a number, found \"obs 1\"\n");
}

// A scaled run's figures on the data's own scale are those of the same
// model fitted to the unscaled data (one component: one optimum, and the
// model is equivariant under a change of scale).
TEST_F(Commands, ScaledRunReportsTheDataScaleLikelihood) {
    const std::string data = example("three_groups.csv").string();
    // The fit creeps towards a specific variance at its floor: many iterations.
    const std::vector<std::string> tight = {"--groups", "1", "--tol", "1e-9", "--max-iter", "20000", "--quiet"};
    // The two runs differ in `--scale` alone, so a difference between them comes from the scaling.
    std::vector<std::string> a = {"fit", data, "--out", "plain"}, b = {"fit", data, "--scale", "--out", "scaled"};
    a.insert(a.end(), tight.begin(), tight.end());
    b.insert(b.end(), tight.begin(), tight.end());
    ASSERT_EQ(run(a), 0);
    ASSERT_EQ(run(b), 0);
    const json x = read_json(dir_ / "plain" / "results.json")["fits"][0];
    const json y = read_json(dir_ / "scaled" / "results.json")["fits"][0];
    // If either run stopped at the iteration limit, it would not be at the optimum and the two
    // likelihoods would have no reason to agree.
    ASSERT_TRUE(x["converged"].get<bool>() && y["converged"].get<bool>());
    // Dividing each variable by its scale multiplies the density by a constant, so the two
    // log-likelihoods differ by n times the sum of the logs of the scales; the data-scale figure
    // takes that back out.
    EXPECT_NEAR(y["log_likelihood_data_scale"].get<double>(), x["log_likelihood"].get<double>(), 1e-6);
    // BIC holds the log-likelihood twice, so the tolerance is twice as wide.
    EXPECT_NEAR(y["bic_data_scale"].get<double>(), x["bic"].get<double>(), 2e-6);
    // Makes sure the scaling did something: if the raw figures agreed, the check on the converted
    // ones would prove nothing.
    EXPECT_GT(std::abs(y["log_likelihood"].get<double>() - x["log_likelihood"].get<double>()), 1.0);
    // An unscaled run has a single scale, so the extra field is left out and not repeated with the
    // same value.
    EXPECT_FALSE(x.contains("log_likelihood_data_scale"));
}

TEST_F(Commands, NoUsableFitIsSaidAndLeavesNoModel) {
    // A constant column: no start is accepted, so the fit is skipped.
    std::string text = "a,b\n";
    // Twenty rows in which a runs from 1 to 20 and b is 5 throughout.
    for (int j = 1; j <= 20; ++j) text += std::to_string(j) + ",5\n";
    write_file(dir_ / "c.csv", text);
    fs::create_directories(dir_ / "o");
    // Stands for the result of an earlier run in the same folder. If it stayed, a reader could
    // take it for the model of this run.
    write_file(dir_ / "o" / "model.json", "from an earlier run\n");
    // The status is 0 although nothing was fitted: the run did what was asked, and the message and
    // the `skipped` field carry the outcome.
    ASSERT_EQ(run({"fit", "--d-floor", "0", "c.csv", "--groups", "2", "--random-starts", "2", "--kmeans-starts", "2", "--out", "o"}), 0);
    EXPECT_EQ(err(), "torva: no fit gave a usable model; assignments.csv and model.json are not written\n");
    const json f = read_json(dir_ / "o" / "results.json")["fits"][0];
    EXPECT_TRUE(f["skipped"].get<bool>());
    // The figures a skipped fit does not have are null in the file, so a reader must test for that
    // before using them as numbers.
    EXPECT_TRUE(f["log_likelihood"].is_null());
    EXPECT_TRUE(f["bic"].is_null());
    EXPECT_EQ(f["free_parameters"], 1 + 4 + 3 + 3);  // the model it was to fit (two full 2 x 2 covariances)
    EXPECT_EQ(f["starts"].size(), 4u);  // the two of each kind asked
    EXPECT_TRUE(read_json(dir_ / "o" / "results.json")["chosen"]["bic"].is_null());
    // It is not enough to write no new model; the old one has to be gone too.
    EXPECT_FALSE(fs::exists(dir_ / "o" / "model.json"));
    EXPECT_NE(out().find("skipped: no start was accepted"), std::string::npos);
}

// The second run starts from parameters built out of the first run's results, so the two kinds of
// stored start check each other.
TEST_F(Commands, StoredStartsFromAPartitionAndFromParameters) {
    const std::string data = example("three_groups.csv").string();
    ASSERT_EQ(run({"fit", "--legacy", data, "--groups", "3", "--start", "partition", example("three_groups_labels.txt").string(),
                   "--quiet", "--out", "part"}),
              0)
        << err();
    const json a = read_json(dir_ / "part" / "results.json");
    EXPECT_EQ(a["settings"]["start"], "partition");
    // A reference into `a`, which therefore has to stay alive and unchanged until the last use of
    // `f`.
    const json& f = a["fits"][0];
    // A given start involves no search, so the list of tried starts is there but empty.
    EXPECT_EQ(f["starts"].size(), 0u);
    EXPECT_EQ(f["status"], 0);
    // The fitted model as stored parameters: per component its means and
    // the lower triangle of B B' + D, then the proportions.
    std::ostringstream p;
    // Seventeen significant digits are enough for a double to read back unchanged; the default of
    // six would move the starting point.
    p.precision(17);
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) p << f["means"][i][k].get<double>() << " ";
        p << "\n";
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c <= r; ++c) {
                // Entry (r, c) of B B' with a single factor is the product of two loadings, so
                // column 0 is enough. More factors would need a sum over the columns.
                double v = f["loadings"][i][r][0].get<double>() * f["loadings"][i][c][0].get<double>();
                // D is diagonal, so it adds to the entries with r equal to c and to no others.
                if (r == c) v += f["specific_variances"][i][r].get<double>();
                // Row r of the triangle has r + 1 values, ten in all for four variables. With the
                // means and proportions the file holds 3 * (4 + 10) + 3 = 45 values, and it mixes
                // commas, spaces and line ends as separators.
                p << v << (c < r ? "," : "\n");
            }
        }
    }
    // The proportions come last, once for the whole mixture, after the three components.
    for (int i = 0; i < 3; ++i) p << f["weights"][i].get<double>() << " ";
    write_file(dir_ / "params.txt", p.str() + "\n");
    ASSERT_EQ(run({"fit", "--legacy", data, "--groups", "3", "--start", "parameters", "params.txt", "--quiet", "--out", "par"}), 0)
        << err();
    const json b = read_json(dir_ / "par" / "results.json")["fits"][0];
    EXPECT_EQ(b["status"], 0);
    // Started at the partition fit's covariance matrices (loadings and
    // specific variances derived from them again), the fit stays close.
    EXPECT_NEAR(b["log_likelihood"].get<double>(), f["log_likelihood"].get<double>(), 1e-2);
    EXPECT_EQ(b["means"].size(), 3u);
}

TEST_F(Commands, ScoreOnTheTrainingDataGivesTheFitsPosteriors) {
    const std::string data = example("three_groups.csv").string();
    // Scaling and the t distribution are both switched on so that `score` has to restore the
    // centre and scale as well as the degrees of freedom from the model file.
    ASSERT_EQ(run({"fit", data, "--groups", "3", "--scale", "--t", "per_component", "--random-starts", "3",
                   "--kmeans-starts", "3", "--seed", "4,5,6", "--quiet", "--out", "fit"}),
              0)
        << err();
    const json j = read_json(dir_ / "fit" / "results.json");
    const json& f = j["fits"][0];
    // A scaled run gives its parameters in the data's own units too.
    ASSERT_TRUE(j["data"]["scaled"].get<bool>());
    ASSERT_TRUE(f.contains("data_units"));
    const auto centre = j["data"]["centre"].get<std::vector<double>>();
    const auto scale = j["data"]["scale"].get<std::vector<double>>();
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) {
            // Undoes the standardising: a mean is multiplied by the column's scale and shifted by
            // its centre.
            EXPECT_DOUBLE_EQ(f["data_units"]["means"][i][k].get<double>(),
                             centre[k] + scale[k] * f["means"][i][k].get<double>());
            // A variance changes with the square of the scale and is not touched by the centre.
            EXPECT_DOUBLE_EQ(f["data_units"]["specific_variances"][i][k].get<double>(),
                             scale[k] * scale[k] * f["specific_variances"][i][k].get<double>());
        }
    const json m = read_json(dir_ / "fit" / "model.json");
    // The model carries the centre and scale, so new data can be given to `score` in its own
    // units.
    EXPECT_EQ(m["centre"].get<std::vector<double>>(), centre);
    EXPECT_EQ(m["distribution"], "t");

    // The raw file is passed with no scaling option; the standardising has to come from the model.
    ASSERT_EQ(run({"score", "fit/model.json", data, "--out", "scored"}), 0) << err();
    EXPECT_NE(out().find("log-likelihood of 150 observations: "), std::string::npos);
    std::vector<std::string> fit_header, score_header;
    const auto fitted = csv_rows(dir_ / "fit" / "assignments.csv", &fit_header);
    const auto scored = csv_rows(dir_ / "scored" / "scores.csv", &score_header);
    ASSERT_EQ(fitted.size(), 150u);
    ASSERT_EQ(scored.size(), 150u);
    // With g = 3 the columns before index 6 are the ones that `fit` and `score` have in common,
    // and the t weights start here.
    EXPECT_EQ(fit_header[6], "tweight_1");
    EXPECT_EQ(score_header.back(), "log_density");
    // Rows are compared by position, so both files must keep the order of the data.
    for (std::size_t j2 = 0; j2 < fitted.size(); ++j2) {
        EXPECT_EQ(scored[j2][1], fitted[j2][1]);  // class
        // Columns 2 to 5 follow the class. They get a small tolerance, while the class itself must
        // be equal.
        for (int c = 2; c < 6; ++c) EXPECT_NEAR(scored[j2][c], fitted[j2][c], 1e-9) << "row " << j2 + 1;
    }
    const json s = read_json(dir_ / "scored" / "score.json");
    // The tolerance is relative to the size of the log-likelihood, as it is a sum over 150
    // observations and its rounding error grows with it.
    EXPECT_NEAR(s["log_likelihood"].get<double>(), f["log_likelihood"].get<double>(),
                1e-12 * std::fabs(f["log_likelihood"].get<double>()));
}

TEST_F(Commands, BootstrapGivesTheStatisticItsReplicatesAndPValue) {
    const std::string data = example("three_groups.csv").string();
    // Tests g = 2 against g = 3, so the run has to fit both to the data before it resamples.
    ASSERT_EQ(run({"bootstrap", "--legacy", data, "--groups", "2", "--replications", "4", "--random-starts", "2",
                   "--kmeans-starts", "2", "--seed", "1,2,3", "--quiet", "--out", "b"}),
              0)
        << err();
    const json j = read_json(dir_ / "b" / "results.json");
    EXPECT_EQ(j["command"], "bootstrap");
    ASSERT_EQ(j["fits"].size(), 2u);
    EXPECT_EQ(j["fits"][0]["g"], 2);
    EXPECT_EQ(j["fits"][1]["g"], 3);
    const json& b = j["bootstrap"];
    EXPECT_EQ(b["g"], 2);
    const double stat = b["statistic"].get<double>();
    // Twice the gain in log-likelihood from one more component, recomputed from the two fits in
    // the same file.
    EXPECT_DOUBLE_EQ(stat, 2.0 * (j["fits"][1]["log_likelihood"].get<double>() -
                                  j["fits"][0]["log_likelihood"].get<double>()));
    const auto reps = b["replicates"].get<std::vector<double>>();
    // Allows for fewer replicates than were asked, so the later loops go by the size of this list
    // and not by 4.
    EXPECT_LE(reps.size(), 4u);
    int at_least = 0;
    // The comparison yields 0 or 1, so this counts the replicates that reach the observed
    // statistic; a tie counts.
    for (double r : reps) at_least += r >= stat;
    // The observed value counts as one of the samples, so the p-value cannot be 0: with no
    // replicate at or above it, four replications give 1 / 5 = 0.2.
    EXPECT_DOUBLE_EQ(b["p_value"].get<double>(), (1.0 + at_least) / (1.0 + 4.0));

    // The dialogue's bootstrap (analysis 3) with the same answers gives the
    // same values, to the 9 digits of its bootstrap file.
    fs::copy_file(example("three_groups.dat"), dir_ / "three_groups.dat");
    // The figures after "boot.txt" are 4 replications, g = 2, then the same kind of covariance,
    // start, counts and seeds as the command line above, so both runs draw the same resamples.
    write_file(dir_ / "answers", "3\nthree_groups.dat\nb.out\nb.m\nb.model\n150\n4\n4\n0\n1\n0\nboot.txt\n4\n2\n2\n3\nn\n2\n100\n"
                                  "2\n0\n0\n1\n2\n3\n");
    ASSERT_EQ(torva_e2e::run_in(torva_e2e::torva_binary(), dir_, "answers"), 0);
    std::istringstream in(slurp(dir_ / "boot.txt"));
    std::vector<double> unsorted;
    // Reads the value for the original data first and then one for each resample, in the order
    // they were drawn. The sorted copy that follows would add the same values again, so reading
    // stops at its heading.
    for (std::string line; std::getline(in, line);) {
        if (line.find("*****SORTED OUTPUT") != std::string::npos) break;  // the unsorted list ends
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            (line.find("Original data set") != std::string::npos || line.find("Resample") != std::string::npos))
            unsorted.push_back(std::strtod(line.c_str() + colon + 1, nullptr));
    }
    // One more than the replicates, for the original data set. The ASSERT keeps the indexing below
    // in range.
    ASSERT_EQ(unsorted.size(), reps.size() + 1);
    // Rounding to 9 significant digits changes a number by at most 5 parts in 10^9 of its size,
    // hence a relative tolerance.
    EXPECT_NEAR(unsorted[0], stat, 5e-9 * std::fabs(stat));
    for (std::size_t i = 0; i < reps.size(); ++i) EXPECT_NEAR(unsorted[i + 1], reps[i], 5e-9 * std::fabs(reps[i]));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "b" / "results.mat"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "b" / "model.json"));
}

TEST_F(Commands, ASignalEndsTheRunWithNoFileHalfWritten) {
    // Enough work that the signal comes during the fits.
    std::string text = "a,b,c,d,e,f\n";
    // A fixed starting state makes the same data on each run, so the amount of work does not vary.
    unsigned long long state = 12345;
    for (int j = 0; j < 20000; ++j) {
        for (int k = 0; k < 6; ++k) {
            // Unsigned arithmetic wraps round on overflow by definition, and the sequence relies
            // on that.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Dropping 11 of 64 bits leaves 53, and the divisor is 2^53, so the quotient lies in 0
            // up to but not including 1. Adding 0, 2 or 4 by row makes three separate groups.
            text += std::to_string(static_cast<double>(state >> 11) / 9007199254740992.0 + (j % 3) * 2.0);
            text += k < 5 ? ',' : '\n';
        }
    }
    write_file(dir_ / "big.csv", text);
    // One thread and 24 pairs of g and q make the run long enough to still be at work when the
    // signal is sent. `start_in` hands back the process id while the run goes on.
    const pid_t pid = torva_e2e::start_in(torva_e2e::torva_binary(), dir_, "/dev/null", {{"OMP_NUM_THREADS", "1"}},
                                          {"fit", "big.csv", "--groups", "1:8", "--factors", "1:3", "--out", "o",
                                           "--quiet"});
    ::usleep(300000);
    ::kill(pid, SIGTERM);
    // The shell's convention for a death by signal; SIGTERM is 15, so the value is 143.
    EXPECT_EQ(torva_e2e::wait_for(pid), 128 + SIGTERM);
    // The folder is there although the run was cut short, so it was made before the fits ended,
    // and the emptiness check has something to look at.
    EXPECT_TRUE(fs::is_directory(dir_ / "o"));
    // Covers temporary files as well as results: a half-written file under another name would also
    // fail here.
    EXPECT_TRUE(fs::is_empty(dir_ / "o"));
}

// The output of a run whose standard error is a terminal.
std::string run_on_terminal(const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path binary = torva_e2e::torva_binary();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // `forkpty` returns 0 in the child, which must end in `execv` or `_exit`; falling through
    // would leave a second copy of the test program running.
    if (pid == 0) {
        ::setenv("OMP_NUM_THREADS", "1", 1);
        // `_exit` leaves at once, without running the exit handlers or flushing the buffers copied
        // from the test process.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // The pointers refer to strings owned by `binary` and `args`, which live until `execv`
        // replaces the process. The casts are there because `execv` takes non-const pointers and
        // does not write through them.
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // `execv` finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        // Once the child has closed its side, a read on Linux fails with an error and does not
        // return 0, so both are taken as the end of the output.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Collects the finished child so that it does not linger as a zombie; its status is not looked
    // at.
    torva_e2e::wait_for(pid);
    return text;
}

// The same command is run twice on a terminal, with and without `--quiet`. The silent case without
// a terminal is checked in the test that compares the fits with the dialogue.
TEST_F(Commands, ProgressOnlyOnATerminalAndNotWhenQuiet) {
    write_file(dir_ / "d.csv", small_csv());
    const std::vector<std::string> args = {"fit", "--legacy", "d.csv", "--groups", "1:2", "--random-starts", "2",
                                           "--kmeans-starts", "2", "--out", "o"};
    const std::string shown = run_on_terminal(dir_, args);
    // Two starts of each kind make four. The leading "\r" goes back to the start of the line, so
    // each update overwrites the one before.
    EXPECT_NE(shown.find("\rtorva: g = 2, q = 1: start 4 of 4, "), std::string::npos) << shown;
    // "\x1b[K" clears from the cursor to the end of the line, so the progress text is wiped and
    // does not stay in front of the results.
    EXPECT_NE(shown.find("\r\x1b[K"), std::string::npos);
    std::vector<std::string> quiet = args;
    quiet.push_back("--quiet");
    // Writes into the same folder "o" as the first run; this is harmless here because only the
    // terminal output is compared.
    const std::string silent = run_on_terminal(dir_, quiet);
    EXPECT_EQ(silent.find("torva: g ="), std::string::npos) << silent;
    EXPECT_EQ(silent.find("\rtorva"), std::string::npos) << silent;
}

}  // namespace
