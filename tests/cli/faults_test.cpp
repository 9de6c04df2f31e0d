// The faults of issue 24 through the built binary: an output that is an
// input, a results.mat that cannot be written whole, a folder written by
// two runs or left by a killed one, links planted where temporaries go, a
// folder that cannot be written, score's columns, far values, tampered
// model files and the reader's texts of odd files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/results_mat.h"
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

fs::path example(const std::string& name) { return source_root() / "examples" / name; }

// The first 30 rows of the three-group example: quick fits.
std::string small_csv() {
    // The bound is inclusive: i = 0 takes the header line and i = 1 to 30 the data rows, 31 lines
    // in all. getline drops the line end and the loop puts it back, so the text ends in a newline
    // even if the source file does not.
    std::istringstream in(slurp(example("three_groups.csv")));
    std::string out, line;
    for (int i = 0; i <= 30 && std::getline(in, line); ++i) out += line + "\n";
    return out;
}

// The files of a folder (not its dot files) and their contents.
std::map<std::string, std::string> contents(const fs::path& dir) {
    // A map sorts by name, so two snapshots compare equal whatever order the directory iterator
    // gives. A folder that does not exist yields an empty map, not an exception.
    std::map<std::string, std::string> m;
    if (!fs::is_directory(dir)) return m;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Just the names that begin with ".std" are left out, since the captured .stdout and
        // .stderr change with each run. Another dot file, such as a leftover temporary, stays in
        // the map and makes a before/after comparison fail.
        if (name.rfind(".std", 0) == 0) continue;
        // A link is recorded by its target, not by what the target holds, so a link replaced by a
        // regular file with the same bytes still counts as a change.
        m[name] = fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string() : slurp(e.path());
    }
    return m;
}

// A run of the binary in `dir` under the limit `resource` of `bytes`
// (RLIMIT_FSIZE with SIGXFSZ ignored: a write beyond it fails with EFBIG;
// RLIMIT_AS) on `threads` threads.
int run_with_limit(const fs::path& dir, const std::vector<std::string>& args, int resource, rlim_t bytes,
                   const char* threads = "1") {
    // argv borrows pointers into this path and into the strings of `args`, so both must stay alive
    // and unchanged until execv. The casts are there because execv takes char* const[]; the
    // strings are not written through them.
    const fs::path binary = torva_e2e::torva_binary();
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The fork keeps the limit, the changed folder and the redirected streams in the child; the
    // test process goes on without them.
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither flushes stream buffers copied from the parent
    // nor runs the test program's exit handlers. Status 126 means the set-up failed and 127 that
    // execv did; neither can be mistaken for the 0 or 2 the tests expect.
    if (pid == 0) {
        ::setenv("OMP_NUM_THREADS", threads, 1);
        // This must come before the opens below, whose names are relative, and it makes the paths
        // in `args` relative to `dir`. A relative path of the binary would be looked up from `dir`
        // too.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The same name that run_cli leaves its messages in, so a test can read the message of a
        // limited run in the way it reads that of an ordinary one.
        const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are equal, so the program cannot raise its soft limit again. The
        // limit and the ignored signal both survive execv. It is set last, after the child's own
        // files are open.
        const struct rlimit limit{bytes, bytes};
        // glibc declares the parameter as an enumeration when compiled as C++, and an int does not
        // convert to it by itself.
        if (::setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) ::_exit(126);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return torva_e2e::wait_for(pid);
}

// The fixture of the tests that work in one folder, dir_: they put their files there, run commands
// in it with run() and compare the message from err(). File names in the commands are therefore
// relative to dir_.
class Faults : public CliFolderTest {
protected:
    Faults() : CliFolderTest("torva_faults") {}
    // A quick fit of the small data into `out`.
    int fit_into(const std::string& out, const std::string& groups = "2") {
        // Needs d.csv in the folder beforehand. The seed is fixed and there are just two starts of
        // each kind, so the fit is short and can be repeated with the same options. Returns the
        // exit status, 0 on success.
        return run({"fit", "d.csv", "--groups", groups, "--random-starts", "2", "--kmeans-starts", "2", "--seed",
                    "1,2,3", "--quiet", "--out", out});
    }
};

// ---- 1. an output that is an input ------------------------------------------

TEST_F(Faults, AnOutputThatIsAnInputIsRefusedBeforeAnyFit) {
    const std::string d = small_csv();
    // One way for an output to coincide with an input. The paths in `setup` and `args` are
    // relative to a folder made for the case, and `message` is the whole of standard error.
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // "link:FROM:TO", "symlink:FROM:TO", "copy:FROM:TO"
        std::vector<std::string> args;
        std::string message;
    };
    // The clash comes about by the same name, a hard link, a symbolic link or a detour such as
    // o/../o, so comparing path strings would not find them all. The messages show each path as
    // the command line spells it: with --out o/../o the output is named "o/../o/scores.csv", and
    // without --out it starts with "./".
    const std::vector<Case> cases = {
        {"score_into_its_data", {"copy:d.csv:scores.csv"}, {"score", "r/model.json", "scores.csv"},
         "torva: cannot write the file \"./scores.csv\": it is the data file \"scores.csv\" (choose another --out)\n"},
        {"score_into_its_data_by_a_hard_link", {"link:d.csv:o/score.json"},
         {"score", "r/model.json", "d.csv", "--out", "o"},
         "torva: cannot write the file \"o/score.json\": it is the data file \"d.csv\" (choose another --out)\n"},
        {"score_into_its_data_by_another_path", {"copy:d.csv:o/scores.csv"},
         {"score", "r/model.json", "o/scores.csv", "--out", "o/../o"},
         "torva: cannot write the file \"o/../o/scores.csv\": it is the data file \"o/scores.csv\" (choose another "
         "--out)\n"},
        {"score_over_its_model", {"copy:r/model.json:m/score.json"}, {"score", "m/score.json", "d.csv", "--out", "m"},
         "torva: cannot write the file \"m/score.json\": it is the model file \"m/score.json\" (choose another "
         "--out)\n"},
        {"fit_into_its_data", {"copy:d.csv:assignments.csv"}, {"fit", "assignments.csv", "--groups", "2"},
         "torva: cannot write the file \"./assignments.csv\": it is the data file \"assignments.csv\" (choose "
         "another --out)\n"},
        {"fit_through_a_link_to_its_data", {"symlink:../d.csv:o/model.json"}, {"fit", "d.csv", "--groups", "2", "--out", "o"},
         "torva: cannot write the file \"o/model.json\": it is the data file \"d.csv\" (choose another --out)\n"},
        {"fit_over_its_start_file", {"copy:labels.txt:o/results.json"},
         {"fit", "d.csv", "--groups", "2", "--start", "partition", "o/results.json", "--out", "o"},
         "torva: cannot write the file \"o/results.json\": it is the start file \"o/results.json\" (choose another "
         "--out)\n"},
        {"bootstrap_into_its_data", {"copy:d.csv:o/results.mat"},
         {"bootstrap", "o/results.mat", "--groups", "1", "--replications", "2", "--out", "o"},
         "torva: cannot write the file \"o/results.mat\": it is the data file \"o/results.mat\" (choose another "
         "--out)\n"},
    };
    write_file(dir_ / "d.csv", d);
    std::string labels;
    // One label per row of small_csv(): rows 1 to 15 in group 1 and rows 16 to 30 in group 2. The
    // count must follow the number of rows there.
    for (int j = 0; j < 30; ++j) labels += j < 15 ? "1\n" : "2\n";
    write_file(dir_ / "labels.txt", labels);
    // One fit serves all the cases; its model.json is copied into each case's folder below.
    ASSERT_EQ(fit_into("r"), 0) << err();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps the links and copies of one case out of the snapshot and the run
        // of another.
        const fs::path sub = dir_ / c.name;
        fs::create_directories(sub / "r");
        fs::copy_file(dir_ / "d.csv", sub / "d.csv");
        fs::copy_file(dir_ / "labels.txt", sub / "labels.txt");
        fs::copy_file(dir_ / "r" / "model.json", sub / "r" / "model.json");
        for (const std::string& s : c.setup) {
            // Splits at the first two colons, so no path in a setup may hold one. For
            // "copy:d.csv:scores.csv", a is 4 and b is 10, which gives "copy", "d.csv" and
            // "scores.csv".
            const std::size_t a = s.find(':'), b = s.find(':', a + 1);
            const std::string how = s.substr(0, a), from = s.substr(a + 1, b - a - 1), to = s.substr(b + 1);
            // Makes folders such as o/ or m/ before something is put in them. For a bare file name
            // the parent is `sub` itself, which is already there.
            fs::create_directories((sub / to).parent_path());
            if (how == "copy") fs::copy_file(sub / from, sub / to);
            if (how == "link") fs::create_hard_link(sub / from, sub / to);
            // The target is stored as written and is resolved from the folder of the link, hence
            // "../d.csv" for a link in o/. The sources of the copies and hard links are taken from
            // `sub` instead.
            if (how == "symlink") fs::create_symlink(from, sub / to);
        }
        // Taken after the set-up, so the planted files count as part of the state that the refused
        // run has to leave alone.
        const auto before = contents(sub);
        EXPECT_EQ(run_cli(sub, c.args), 2);
        // The run took place in `sub`, so its message is in the .stderr there and not in that of
        // dir_.
        EXPECT_EQ(slurp(sub / ".stderr"), c.message);
        EXPECT_EQ(contents(sub), before);  // nothing written, the input whole
    }
}

// ---- 2. results.mat written whole or not at all ------------------------------

// A MAT-file cut short or with a byte count lost (a failed write of the
// library) is not whole; the file as written is.
TEST(Mat5Check, AFileWithAVariableMissingOrCutShortIsNotWhole) {
    // There is no fixture here, so the test makes its own work folder and removes it at the end.
    const fs::path dir = make_work_dir("torva_mat5");
    if (torva_e2e::torva_binary().empty()) GTEST_SKIP() << "TORVA_BINARY is not set";
    write_file(dir / "d.csv", small_csv());
    // The list of names below belongs to exactly this command: it has to match the variables in
    // the file in number and order. If the options change, the list may have to change with them.
    ASSERT_EQ(run_cli(dir, {"fit", "d.csv", "--groups", "1:2", "--t", "common", "--scale", "--random-starts", "2",
                            "--kmeans-starts", "2", "--quiet", "--out", "o"}),
              0);
    const std::string good = slurp(dir / "o" / "results.mat");
    // The variables written, in order (as results.mat's writer lists them).
    const std::vector<std::string> names = {
        "command", "run_id", "settings", "n", "p", "data_file", "columns", "scaled", "centre", "scale", "g", "q",
        "status", "skipped", "log_likelihood", "iterations", "converged", "free_parameters", "bic", "aic", "icl",
        "status_text", "family", "flags", "weights", "means", "loadings", "specific_variances", "nu", "trace", "start_kmeans",
        "start_index", "start_log_likelihood", "start_status", "start_accepted", "data_units_means",
        "data_units_loadings", "data_units_specific_variances", "chosen_bic", "chosen_icl"};
    EXPECT_TRUE(torva::cli::mat5_complete(good, names));
    std::vector<std::string> fewer = names;
    // With the last name gone the file holds one variable more than the list, and that has to fail
    // as well: the names must match exactly, not just be present.
    fewer.pop_back();
    EXPECT_FALSE(torva::cli::mat5_complete(good, fewer));
    std::vector<std::string> renamed = names;
    // Turns "n" into "m", a name of the same length, so nothing but a comparison of the characters
    // can tell the two lists apart.
    renamed[3] = "m";
    EXPECT_FALSE(torva::cli::mat5_complete(good, renamed));
    struct Cut {
        const char* name;
        std::string bytes;
    };
    // A MAT-file of level 5 begins with a header of 128 bytes, so "header_only" is a well-formed
    // start with no variable after it. "one_byte_more" shows that bytes after the last variable
    // are refused too, not just missing ones.
    std::vector<Cut> cuts = {{"empty", ""}, {"header_only", good.substr(0, 128)},
                             {"last_variable_cut", good.substr(0, good.size() - 8)},
                             {"half", good.substr(0, good.size() / 2)}, {"one_byte_more", good + "x"}};
    // A byte count left 0 (its write, made after the data, failed): of the
    // first, a middle and the last variable, and of the first element of a
    // cell array ("weights", 7 characters: its name element is 16 bytes).
    std::vector<std::size_t> starts;
    // Walks the top-level elements. Each starts with a tag of 8 bytes, a type and then a byte
    // count of 4 bytes each, and the next element follows the counted data: a count of 56 at
    // offset 128 leads to offset 192. The condition keeps the read of a tag inside the file, and a
    // count of 0 still moves on by 8.
    for (std::size_t at = 128; at + 8 <= good.size();) {
        starts.push_back(at);
        std::uint32_t n = 0;
        // The count is copied out since the offset need not suit a direct 32-bit read. It is taken
        // in the machine's own byte order, which must be that of the file.
        std::memcpy(&n, good.data() + at + 4, 4);
        at += 8 + n;
    }
    // One element per name, so that starts[i] is the element of names[i]; the index 24 used next
    // rests on this and on the order of the list.
    ASSERT_EQ(starts.size(), names.size());
    const std::size_t weights = starts[24];
    // Checks the layout that the offsets rely on: the variable's own tag takes 8 bytes, its array
    // flags 16, its dimensions 16 and the tag of its name 8, which puts the name at 48. The 7
    // characters are padded to 8, so the first cell's tag is at 56.
    ASSERT_EQ(good.substr(weights + 48, 7), "weights");
    for (const std::size_t tag : {starts[0], starts[starts.size() / 2], starts.back(), weights + 56}) {
        // Each damaged file starts from a fresh copy, so just one count is lost in it and the
        // file's length stays right. A check of the length alone would accept it.
        std::string b = good;
        for (std::size_t k = 0; k < 4; ++k) b[tag + 4 + k] = 0;
        cuts.push_back({"count_lost", b});
    }
    for (const Cut& c : cuts) EXPECT_FALSE(torva::cli::mat5_complete(c.bytes, names)) << c.name;
    fs::remove_all(dir);
}

TEST_F(Faults, AResultFileThatCannotBeWrittenKeepsTheEarlierRun) {
    // The example's rows twice: an assignments.csv larger than results.mat.
    const std::string rows = slurp(example("three_groups.csv"));
    // The second copy of the rows starts after the first newline, so the header stands in the file
    // once.
    write_file(dir_ / "d.csv", rows + rows.substr(rows.find('\n') + 1));
    // The earlier run has one group and the runs below have two, so a file that a failed run
    // replaced would differ from the snapshot.
    ASSERT_EQ(fit_into("o", "1"), 0) << err();
    const auto before = contents(dir_ / "o");
    // The sizes of the files of the run below: results.mat is written
    // first, then assignments.csv (the largest here), model.json and
    // results.json.
    ASSERT_EQ(fit_into("sizes"), 0) << err();
    const auto sizes = contents(dir_ / "sizes");
    const std::size_t mat = sizes.at("results.mat").size();
    ASSERT_GT(mat, 2048u);
    // These two checks guard the table of limits: 512 and 2048 must be too small for results.mat,
    // while mat + 1 must leave room for it and still be too small for assignments.csv. If the data
    // or the output format changes, they fail here rather than in a puzzling message below.
    ASSERT_GT(sizes.at("assignments.csv").size(), mat + 1);
    // Files limited to a size at which the named file is the first that
    // cannot be written whole.
    const struct {
        // The file-size limit of the run, the file that the message must name and the reason that
        // ends the message. The limit holds for each file by itself, not for their sum.
        rlim_t bytes;
        const char* file;
        const char* why;
    } cases[] = {
        {512, "results.mat", "a write failed and the file is incomplete"},
        {2048, "results.mat", "a write failed and the file is incomplete"},
        {mat + 1, "assignments.csv", "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The options repeat those of fit_into("sizes") apart from the folder, because the limits
        // were derived from the sizes which that run produced.
        EXPECT_EQ(run_with_limit(dir_, {"fit", "d.csv", "--groups", "2", "--random-starts", "2", "--kmeans-starts",
                                             "2", "--seed", "1,2,3", "--quiet", "--out", "o"},
                                 RLIMIT_FSIZE, c.bytes),
                  2);
        EXPECT_EQ(err(), std::string("torva: cannot write the file \"o/") + c.file + "\": " + c.why + "\n");
        EXPECT_EQ(contents(dir_ / "o"), before);  // every file the earlier run's, no temporary left
    }
}

// ---- 3. a folder holds one run's files ----------------------------------------

TEST_F(Faults, ASecondRunIntoAFolderBeingWrittenIsRefused) {
    write_file(dir_ / "d.csv", small_csv());
    fs::create_directories(dir_ / "o");
    // The folder's lock, as a run holds it while it runs.
    const int fd = ::open((dir_ / "o").c_str(), O_RDONLY | O_DIRECTORY);
    // The lock is taken on the folder itself, so no lock file appears in it. LOCK_NB makes the
    // test fail at once, instead of hanging, if something else holds the lock.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"fit", "d.csv", "--groups", "1", "--out", "o"},
          std::vector<std::string>{"bootstrap", "d.csv", "--groups", "1", "--replications", "1", "--out", "o"}}) {
        EXPECT_EQ(run(args), 2);
        EXPECT_EQ(err(), "torva: --out: the folder \"o\" is being written by another torva run; wait for it to end "
                         "or choose another --out\n");
    }
    ::close(fd);
    // The refused runs must leave nothing behind, not even a temporary. Closing the descriptor has
    // released the lock, so the same folder is accepted by the fit that follows.
    EXPECT_TRUE(fs::is_empty(dir_ / "o"));
    EXPECT_EQ(fit_into("o"), 0) << err();
}

TEST_F(Faults, EveryFileOfAFolderIsOfOneRunAndScoreChecksIt) {
    write_file(dir_ / "d.csv", small_csv());
    ASSERT_EQ(fit_into("a", "2"), 0) << err();
    ASSERT_EQ(fit_into("b", "1"), 0) << err();
    const json ra = json::parse(slurp(dir_ / "a" / "results.json"));
    const json rb = json::parse(slurp(dir_ / "b" / "results.json"));
    const std::string id = ra["run_id"];
    EXPECT_EQ(id.size(), 32u);
    // Two runs need ids that differ, since the mix of folders further down is recognised by the id
    // alone.
    EXPECT_NE(id, rb["run_id"].get<std::string>());
    EXPECT_EQ(json::parse(slurp(dir_ / "a" / "model.json"))["run_id"], id);
    for (const char* f : {"results.mat", "assignments.csv", "model.json"}) {
        SCOPED_TRACE(f);
        const std::string bytes = slurp(dir_ / "a" / f);
        // results.json records the size of each of the other three files, which ties them to the
        // run that it describes.
        EXPECT_EQ(ra["files"][f]["bytes"], bytes.size());
    }
    EXPECT_EQ(ra["files"]["assignments.csv"]["crc32"].get<std::string>().size(), 8u);
    ASSERT_EQ(run({"score", "a/model.json", "d.csv", "--out", "s"}), 0) << err();
    const json s = json::parse(slurp(dir_ / "s" / "score.json"));
    EXPECT_EQ(s["run_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(s["files"]["scores.csv"]["bytes"], slurp(dir_ / "s" / "scores.csv").size());

    // A run killed between its renames leaves a new model.json beside the
    // old results.json: score refuses the mix.
    fs::copy_file(dir_ / "b" / "model.json", dir_ / "a" / "model.json", fs::copy_options::overwrite_existing);
    // The model now carries the id of run b beside a results.json of run a. The message must name
    // both ids, the model's first.
    EXPECT_EQ(run({"score", "a/model.json", "d.csv", "--out", "s"}), 2);
    EXPECT_EQ(err(), "torva: a/model.json: it is of run " + rb["run_id"].get<std::string>() +
                         ", but a/results.json is of run " + id +
                         ": the folder mixes two runs (a run ended while its files were put in place); fit again\n");
    // A model.json copied away from its folder is scored alone.
    fs::copy_file(dir_ / "b" / "model.json", dir_ / "alone.json");
    // dir_ itself holds no results.json, so there is no second id to disagree with the model's.
    EXPECT_EQ(run({"score", "alone.json", "d.csv", "--out", "s"}), 0) << err();
}

TEST_F(Faults, TemporariesAreNewFilesOfRandomNamesAndNoLinkIsFollowed) {
    // The victim lies one level above o/, where the links' target "../victim.csv" leads. A write
    // that followed one of them would change its text.
    write_file(dir_ / "d.csv", small_csv());
    write_file(dir_ / "victim.csv", "keep me\n");
    fs::create_directories(dir_ / "o");
    // Links planted where the temporaries of earlier versions went, and a
    // temporary left by a killed run (removed by the next run).
    for (const char* f : {"results.json", "results.mat", "assignments.csv", "model.json"})
        fs::create_symlink("../victim.csv", dir_ / "o" / (std::string(f) + ".partial"));
    // The form of a temporary's name: a dot, the name of the final file, 16 hexadecimal digits and
    // the ending .torva-tmp. The next run has to recognise it by its name, since the run that made
    // it is gone.
    write_file(dir_ / "o" / ".model.json.0123456789abcdef.torva-tmp", "left by a killed run\n");
    ASSERT_EQ(fit_into("o"), 0) << err();
    EXPECT_EQ(slurp(dir_ / "victim.csv"), "keep me\n");
    EXPECT_FALSE(fs::exists(dir_ / "o" / ".model.json.0123456789abcdef.torva-tmp"));
    for (const char* f : {"results.json", "results.mat", "assignments.csv", "model.json"}) {
        // is_regular_file follows links, so it would also accept a link to victim.csv; the check
        // after it rules that out.
        EXPECT_TRUE(fs::is_regular_file(dir_ / "o" / f)) << f;
        EXPECT_FALSE(fs::is_symlink(dir_ / "o" / f)) << f;
    }
    // Counts the names with "torva-tmp" in them, which covers the temporaries of this run, whose
    // random part the test cannot know. The planted ".partial" links do not match.
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "o"))
        temporaries += e.path().filename().string().find("torva-tmp") != std::string::npos;
    EXPECT_EQ(temporaries, 0u);
}

// ---- 5. score's columns --------------------------------------------------------

// The example's rows with the columns in `order` (0-based) under `header`
// ("" for none).
std::string columns_of(const std::vector<int>& order, const std::string& header) {
    std::istringstream in(slurp(example("three_groups.csv")));
    std::string line, out = header.empty() ? "" : header + "\n";
    // Reads the example's own header and drops it; the header passed in, if there is one, has
    // already been put into `out`.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ls(line);
        for (std::string c; std::getline(ls, c, ',');) cells.push_back(c);
        // A column may be used more than once or left out. With the order {3, 0, 1, 0, 2} the row
        // "a,b,c,d" becomes "d,a,b,a,c". Each index must be below the number of cells in the row,
        // as nothing checks it here.
        for (std::size_t k = 0; k < order.size(); ++k) out += (k ? "," : "") + cells[static_cast<std::size_t>(order[k])];
        out += "\n";
    }
    return out;
}

TEST_F(Faults, ScoreReadsAFileWithNamesByTheModelsNames) {
    fs::copy_file(example("three_groups.csv"), dir_ / "d.csv");
    ASSERT_EQ(run({"fit", "d.csv", "--groups", "3", "--seed", "1,2,3", "--quiet", "--out", "r"}), 0) << err();
    ASSERT_EQ(run({"score", "r/model.json", "d.csv", "--out", "s", "--quiet"}), 0) << err();
    // The reference for the accepted cases: the same rows under the same model must give this
    // value however the columns are arranged.
    const double fitted = json::parse(slurp(dir_ / "s" / "score.json"))["log_likelihood"];
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> extra;
        std::string message;  // "" when scored
    };
    // In the accepted cases the values move together with their names, so reading by position
    // would pair the wrong columns and change the likelihood. "--columns 2,1,3,4" counts from 1
    // and restores the model's order, and then the name x4_cm does not matter; the same name
    // without --columns is refused.
    const std::vector<Case> cases = {
        {"names_in_another_order", columns_of({1, 0, 3, 2}, "x2,x1,x4,x3"), {}, ""},
        {"more_columns_than_the_model", columns_of({3, 0, 1, 0, 2}, "x4,x1,x2,extra,x3"), {}, ""},
        {"no_names_in_the_models_order", columns_of({0, 1, 2, 3}, ""), {}, ""},
        {"columns_chosen_by_number", columns_of({1, 0, 2, 3}, "x2,x1,x3,x4_cm"), {"--columns", "2,1,3,4"}, ""},
        {"a_name_given_twice", columns_of({0, 1, 2, 3}, "x1,x1,x3,x4"), {},
         "torva: t.csv, line 1: columns 1 and 2 have the same name \"x1\"; every column needs a name of its own\n"},
        {"a_name_missing", columns_of({1, 0, 2, 3}, "x2,x1,x3,x4_cm"), {},
         "torva: t.csv: no column named \"x4\" (the model of r/model.json has the columns x1, x2, x3, x4; choose the "
         "data's columns with --columns)\n"},
        {"names_of_another_data_set", columns_of({0, 1, 2, 3}, "a,b,c,d"), {},
         "torva: t.csv: no columns named \"x1\", \"x2\", \"x3\" and \"x4\" (the model of r/model.json has the "
         "columns x1, x2, x3, x4; choose the data's columns with --columns)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "t.csv", c.text);
        // The output folder bears the name of the case, so a score.json found there can come from
        // no other case.
        std::vector<std::string> args = {"score", "r/model.json", "t.csv", "--out", c.name, "--quiet"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const int status = run(args);
        if (!c.message.empty()) {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(err(), c.message);
            EXPECT_FALSE(fs::exists(dir_ / c.name / "score.json"));
            continue;
        }
        ASSERT_EQ(status, 0) << err();
        // The tolerance is relative: for a log-likelihood of -1000 it allows a difference of 1e-6.
        EXPECT_NEAR(json::parse(slurp(dir_ / c.name / "score.json"))["log_likelihood"].get<double>(), fitted,
                    1e-9 * std::fabs(fitted));
    }
}

// ---- 6. far values -------------------------------------------------------------

TEST_F(Faults, AFarValueIsScoredOrRefusedByItsObservationNeverNaN) {
    std::string text = small_csv();
    // The inner search finds the end of the header and the outer one the end of the first data
    // row; one further begins the second row, which the message calls observation 2.
    const std::size_t second = text.find('\n', text.find('\n') + 1) + 1;  // the second row
    // Replaces the first cell, up to its comma. 1e160 is itself a finite double, but its square,
    // 1e320, is beyond the largest one, about 1.8e308, so the trouble arises in the distance and
    // not in reading the file.
    text.replace(second, text.find(',', second) - second, "1e160");
    write_file(dir_ / "d.csv", small_csv());
    write_file(dir_ / "far.csv", text);
    ASSERT_EQ(fit_into("normal"), 0) << err();
    ASSERT_EQ(run({"fit", "d.csv", "--groups", "2", "--t", "per_component", "--random-starts", "2", "--kmeans-starts",
                   "2", "--seed", "1,2,3", "--quiet", "--out", "t"}),
              0)
        << err();
    EXPECT_EQ(run({"score", "normal/model.json", "far.csv", "--out", "s1"}), 2);
    EXPECT_EQ(err(), "torva: far.csv: observation 2 has density 0 under every component of the model (it lies too far "
                     "from every mean), so it cannot be classified\n");
    // One row that cannot be classified refuses the whole file: no scores are written for the
    // others either.
    EXPECT_FALSE(fs::exists(dir_ / "s1" / "scores.csv"));
    // Under t components its distance overflows as well.
    EXPECT_EQ(run({"score", "t/model.json", "far.csv", "--out", "s2"}), 2);
    EXPECT_EQ(err(), "torva: far.csv: observation 2 has density 0 under every component of the model (it lies too far "
                     "from every mean), so it cannot be classified\n");
    // The other rows alone are scored, with finite numbers.
    std::string near = small_csv();
    // The unchanged rows, under the same t model that refused far.csv, show that the refusal came
    // from the one replaced value.
    write_file(dir_ / "near.csv", near);
    ASSERT_EQ(run({"score", "t/model.json", "near.csv", "--out", "s3"}), 0) << err();
    const json s = json::parse(slurp(dir_ / "s3" / "score.json"));
    // Stops here if the value is null or text, since get<double>() on the next line would throw on
    // it.
    ASSERT_TRUE(s["log_likelihood"].is_number());
    EXPECT_TRUE(std::isfinite(s["log_likelihood"].get<double>()));
    EXPECT_EQ(slurp(dir_ / "s3" / "scores.csv").find("NaN"), std::string::npos);
}

// ---- 7. tampered model files ----------------------------------------------------

TEST_F(Faults, ATamperedModelFileIsRefusedNamingTheFileAndField) {
    write_file(dir_ / "d.csv", small_csv());
    ASSERT_EQ(fit_into("r"), 0) << err();
    const json good = json::parse(slurp(dir_ / "r" / "model.json"));
    // The raw text is kept beside the parsed form because one case needs a number that the parsed
    // form cannot carry.
    const std::string text = slurp(dir_ / "r" / "model.json");
    struct Case {
        const char* name;
        std::string model;
        std::string message;
    };
    json doubled = good;
    for (auto& w : doubled["weights"]) w = w.get<double>() * 2.0;
    json zero = good;
    for (auto& w : zero["weights"]) w = 0.0;
    json far = good;
    // 1e300 is a valid double, so the model file is read without complaint, but the squared
    // distance to it overflows. Both components are moved: with one left in place the observations
    // would still have a density. The message therefore names the data file and not m.json.
    far["means"][0][0] = 1e300;
    far["means"][1][0] = 1e300;
    // Edited as text: 1e999 does not fit a double, and the JSON library would write an infinity as
    // null.
    const std::string overflow = text.substr(0, text.find("\"means\"")) + "\"means\": [[1e999" +
                                 text.substr(text.find('[', text.find('[', text.find("\"means\"")) + 1) + 1);
    const std::vector<Case> cases = {
        {"weights_doubled", doubled.dump(), "torva: m.json: \"weights\": the proportions sum to 2; they must sum to 1 "
                                            "(within 1e-6)\n"},
        {"weights_zero", zero.dump(), "torva: m.json: \"weights\": the proportions sum to 0; they must sum to 1 "
                                      "(within 1e-6)\n"},
        {"number_out_of_range", overflow,
         "torva: m.json: \"means\" holds the number 1e999, which is beyond the range of a double\n"},
        {"means_far_from_the_data", far.dump(),
         "torva: d.csv: observation 1 has density 0 under every component of the model (it lies too far from every "
         "mean), so it cannot be classified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "m.json", c.model);
        EXPECT_EQ(run({"score", "m.json", "d.csv", "--out", "s"}), 2);
        EXPECT_EQ(err(), c.message);
        EXPECT_FALSE(fs::exists(dir_ / "s" / "score.json"));
    }
}

// ---- 8. limits ------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' shadow memory takes more address space than any limit
#else
// GCC defines the two macros tested above when it builds with the address or thread sanitizer;
// without them the address-space test below runs.
constexpr bool kSanitized = false;
#endif

TEST_F(Faults, UnderAnAddressSpaceLimitARunUsesTheThreadsItCanHave) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
    // 40000 x 5 values in two groups: enough work for every thread, each
    // of whose stack and heap under no limit would take 72 MB of the 120 MB
    // allowed.
    std::string text = "a,b,c,d,e\n";
    // A fixed start value gives the same data in each run of the test.
    unsigned long long state = 99;
    for (int j = 0; j < 40000; ++j)
        for (int k = 0; k < 5; ++k) {
            // Unsigned arithmetic wraps modulo 2^64, so the overflow is well defined and part of
            // the generator. The shift by 11 leaves 53 bits, and dividing by 2^53 gives a value in
            // [0, 1). Odd rows are moved up by 3, so the two groups lie in [0, 1) and [3, 4) in
            // every column.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            text += std::to_string(static_cast<double>(state >> 11) / 9007199254740992.0 + (j % 2) * 3.0);
            text += k < 4 ? ',' : '\n';
        }
    write_file(dir_ / "big.csv", text);
    const auto args = [](const std::string& out) {
        return std::vector<std::string>{"fit", "big.csv", "--groups", "2", "--random-starts", "2", "--kmeans-starts",
                                        "2", "--seed", "1,2,3", "--quiet", "--out", out};
    };
    ASSERT_EQ(run(args("free")), 0) << err();
    const json free = json::parse(slurp(dir_ / "free" / "results.json"));
    // The values are in units of 2^20 bytes: 80 becomes 83886080 in the call. rlim_t as their type
    // keeps the shift from being done in an int.
    for (const rlim_t megabytes : {80, 120, 160, 300}) {
        SCOPED_TRACE(megabytes);
        for (int k = 0; k < 3; ++k) {
            // Asks for 15 threads, more than the tighter limits have room for; the run must still
            // end with status 0 rather than fail when a thread or its memory cannot be had.
            ASSERT_EQ(run_with_limit(dir_, args("limited"), RLIMIT_AS, megabytes << 20, "15"), 0) << err();
            // Just "fits" is compared, as the run ids differ from run to run. The comparison is
            // exact, so the numbers may not depend on how many threads took part.
            EXPECT_EQ(json::parse(slurp(dir_ / "limited" / "results.json"))["fits"], free["fits"]);
        }
    }
}

TEST_F(Faults, StartCountsBeyondAnIntAreRefused) {
    write_file(dir_ / "d.csv", small_csv());
    // The first case gives no --kmeans-starts, so the default of 10 is added: 2147483647 + 10 =
    // 2147483657. In the second each count fits an int and only the sum, 2147483648, does not, so
    // the sum has to be formed in a wider type. The third is the other end, no start at all.
    const struct {
        std::vector<std::string> starts;
        int status;
        std::string message;
    } cases[] = {
        {{"--random-starts", "2147483647"}, 2,
         "torva: --random-starts: 2147483647 random and 10 k-means starts are 2147483657 in all; at most 2147483647 "
         "can be counted\n"},
        {{"--random-starts", "1", "--kmeans-starts", "2147483647"}, 2,
         "torva: --random-starts: 1 random and 2147483647 k-means starts are 2147483648 in all; at most 2147483647 "
         "can be counted\n"},
        {{"--random-starts", "0", "--kmeans-starts", "0"}, 2,
         "torva: --random-starts: the automatic start needs at least one random or k-means start\n"},
    };
    for (const auto& c : cases) {
        // starts[1] is the value given to --random-starts, which differs in each case and so
        // identifies it.
        SCOPED_TRACE(c.starts[1]);
        std::vector<std::string> args = {"fit", "d.csv", "--groups", "2", "--quiet", "--out", "o"};
        args.insert(args.end(), c.starts.begin(), c.starts.end());
        EXPECT_EQ(run(args), c.status);
        EXPECT_EQ(err(), c.message);
    }
}

// ---- 8. a folder that cannot be written, found before the fit -----------------

TEST_F(Faults, AnOutputFolderThatCannotBeWrittenIsFoundBeforeTheFit) {
    write_file(dir_ / "d.csv", small_csv());
    // As root a folder's permissions do not stop a write: /proc/self takes
    // no new file for anyone.
    EXPECT_EQ(run({"fit", "d.csv", "--groups", "2", "--out", "/proc/self"}), 2);
    // rfind with position 0 tests for a prefix. The system's reason that follows is left open, and
    // the whole message is printed if the test fails.
    EXPECT_EQ(err().rfind("torva: --out: cannot create files in the folder \"/proc/self\": ", 0), 0u) << err();
    if (::geteuid() != 0) {
        fs::create_directories(dir_ / "ro");
        // Read and search permission without write: the folder can be opened and entered, but no
        // file can be created in it, so the attempt to create one is what has to reveal the
        // problem.
        fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(run({"fit", "d.csv", "--groups", "2", "--out", "ro"}), 2);
        EXPECT_EQ(err(), "torva: --out: cannot create files in the folder \"ro\": Permission denied\n");
        fs::permissions(dir_ / "ro", fs::perms::owner_all);
    }
}

}  // namespace
