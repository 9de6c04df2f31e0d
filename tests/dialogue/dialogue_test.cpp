// The dialogue fed from answer texts: the console transcript letter for
// letter, the re-asked answers, the settings and arrays it fills, the output
// files and the answers the run cannot go on with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue/answer_check.h"
#include "dialogue/dialogue.h"
#include "support/answers.h"
#include "support/unit_capture.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

namespace fs = std::filesystem;
using testing::UnitCapture;

// The answers of these tests: the defaults make analysis 1 with an automatic
// start on data.dat (20 x 3), 4 random starts and 5 k-means starts.
struct Answers : testing::Answers {
    Answers() {
        data = "data.dat";
        nrand = "4";
        nkmean = "5";
    }
    // The answers of the groups questions, by the analysis chosen.
    void set_groups(const std::vector<std::string>& g) {
        // The last character decides, so a mode holding refused answers first, such as "0\n4\n2",
        // still picks the range. Set mode, which must not be empty, before calling this. The
        // strings in g come in the order the dialogue asks for them; for the bootstrap that is
        // file, replications, then g.
        switch (mode.back()) {
            case '2': groups = g[0]; gmax = g[1]; break;
            case '3': bootfile = g[0]; nboot = g[1]; groups = g[2]; break;
            default: groups = g[0]; break;
        }
    }
    // The degrees-of-freedom option and the NU values after it.
    void set_nu(const std::vector<std::string>& v) {
        // v must hold at least the option. {"2", "-1", "0", "7", "9"} gives option 2 and four
        // typed values, refused ones included; {"4"} leaves nus empty.
        nuopt = v[0];
        nus.assign(v.begin() + 1, v.end());
    }
};

std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

// Counts substrings, not whole lines, and moves on by one character after each hit, so overlapping
// hits count too ("aa" occurs twice in "aaa"). Callers put "\n" in the pattern where line ends
// matter.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Gives each test its own temporary working directory, because the answers name files by relative
// path and the dialogue creates its output files there.
class Dialogue : public ::testing::Test {
protected:
    // mkdtemp writes the unique suffix over the X characters in place, so it needs a mutable
    // string. data.dat has one row although the default answers say 20: the dialogue has to find
    // the file, not read the data. The directory adir serves the cases where a name exists but is
    // not a usable file.
    void SetUp() override {
        old_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "torva_dialogue_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
        std::ofstream("data.dat") << "1 2 3\n";
        fs::create_directory("adir");
    }
    // The order matters: the units are closed before their files go, and the old working directory
    // is restored before the temporary one is deleted. Otherwise the process would stand in a
    // removed directory and the next SetUp could not read its current path.
    void TearDown() override {
        units::close_all();
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Runs setup on `answers`; returns the ProgramStop status, or -1 when the
    // dialogue ended normally.
    int run(const std::string& answers) {
        // The text is copied into a member because fmemopen reads the buffer in place, so the
        // buffer must outlive the stream.
        text_ = answers;
        std::FILE* fp = ::fmemopen(text_.data(), text_.size(), "r");
        FreeReader in(fp, "answers", true);
        try {
            // An InputError is not caught here and reaches the test, which is how unreadable
            // answers are told apart from a ProgramStop. s and st keep their contents from one run
            // to the next, so tests that loop over cases reset them where old values would matter.
            setup(s, st, in);
        } catch (const ProgramStop& stop) {
            return stop.status;
        }
        return -1;
    }

    State s;
    Settings st;
    // Collects what goes to these three units. The text builds up over several runs in one test
    // until clear() is called.
    UnitCapture cap{kConsole, kReport, kStderr};

private:
    fs::path old_, dir_;
    std::string text_;
};

// Compared letter for letter, so the leading blanks and the two empty lines belong to the
// expectation.
const std::vector<std::string> kBannerAndMenu = {
    "       ---------------------------------",
    "       VERSION OF TORVA TO FIT MIXTURES",
    "             OF FACTORS ANALYZERS",
    "             Jun 7th 2001 - Model file",
    "             added for cross validation",
    "             Jun 18th 2001 -Add common D",
    "       ---------------------------------",
    "",
    "             Do you wish to:",
    "              1. Fit a g-component normal mixture model for a",
    "                 specified g using mixtures of factors analyzers",
    "              2. Fit a g-component normal mixture model for a",
    "                 range of values of g using mixtures of factors",
    "                 analyzers",
    "              3. Carry out a Bootstrap analysis of -2log(Lambda)",
    "",
};

// Follows the default answers through the whole dialogue: first the complete console text, then
// the value each answer left behind. The typed answers are not echoed, so the transcript consists
// of prompts alone.
TEST_F(Dialogue, AutomaticStartTranscriptAndSettings) {
    Answers a;
    ASSERT_EQ(run(a.text()), -1);
    std::vector<std::string> want = kBannerAndMenu;
    // The order is the order of the questions, and trailing blanks count. A new or moved question
    // must be changed here and also in the answer order of the support code, or later answers go
    // to the wrong question.
    want.insert(want.end(), {
        " The input file should contain the data set.",
        "",
        " Enter name of input file: ",
        " Enter name of output file: ",
        " What is the name of the matlab file",
        " you wish to output to (must end  in .m)",
        " What is the name of the model file",
        " you wish to output to store the model ",
        " Number of Rows:",
        " Number of Columns:",
        " Use a Subset of Columns",
        " (New Number of Columns):",
        " Do you wish to Transpose the data",
        "  so that you cluster the Columns",
        "  (0=No ,1=Yes)",
        " How many factor dimensions",
        " Scale Data (0-No,1-Yes)",
        " Number of groups: ",
        " Covariance matrix option (1 = equal,2 = unrestricted)",
        " Switch for initialisation",
        "     1 = initial partition of data,",
        "     2 = initial parameter estimates,",
        "     3 = automatic initial grouping ",
        " Do you wish to use t-distributions (y/n)?",
        " How many Random starts",
        " What percentage of the data to be used (eg 10=10%)",
        " How many K-means starts",
        " Use 0-Unrestricted Ds, 1-Common Ds",
        " Initialization method for B",
        "  0-Bishop (based on eigenvalues/vectors)",
        "  1-Hinton (random)",
        " Enter 0 to auto seed",
        " Random Seed 1",
        " Random Seed 2",
        " Random Seed 3",
    });
    EXPECT_EQ(cap.text(kConsole), lines(want));
    // The report stays empty although its file is already open: a dialogue without a refused run
    // writes nothing there.
    EXPECT_EQ(cap.text(kReport), "");

    // imode is the menu answer plus one: 1 gives 2, the range gives 3 and the bootstrap 4.
    EXPECT_EQ(st.imode, 2);
    EXPECT_EQ(st.infile, "data.dat");
    EXPECT_EQ(s.nind, 20);
    EXPECT_EQ(s.natt, 3);
    EXPECT_EQ(s.sub[0], 100);
    // sub[1] is the number of columns to use. It equals natt here, so no column list is asked for
    // and none follows in sub.
    EXPECT_EQ(s.sub[1], 3);
    EXPECT_EQ(s.nattq, 1);
    // With a single g both bounds take the same value, so code that loops from gmin to gmax makes
    // one pass.
    EXPECT_EQ(st.gmin, 2);
    EXPECT_EQ(st.gmax, 2);
    EXPECT_EQ(s.ncov, 2);
    EXPECT_EQ(st.istart, 3.0);
    EXPECT_EQ(s.irobust, 0);
    EXPECT_EQ(st.nrand, 4);
    EXPECT_EQ(st.psub, 100.0);
    EXPECT_EQ(st.nkmean, 5);
    // The middle entry is the D choice, 1 for common and 0 for unrestricted.
    EXPECT_EQ(st.faopts, (Faopts{1, 0, 0}));
    EXPECT_EQ(s.xuuorg.size(), 3u);  // gmin + 1
    EXPECT_EQ(s.rng.iseed[0], 1);
    EXPECT_EQ(s.rng.iseed[2], 3);
    // The typed seeds go both into the generator and into the saved copy iseed0.
    EXPECT_EQ(s.iseed0[0], 1);
    EXPECT_EQ(s.iseed0[1], 2);
    EXPECT_EQ(s.iseed0[2], 3);
    EXPECT_TRUE(fs::exists("run.out"));
    EXPECT_TRUE(fs::exists("run.m"));
    EXPECT_TRUE(fs::exists("run.model"));
}

// Each refused answer is followed by its replacement in the same string, so a question should
// appear once more than it was answered wrongly. One answer too many or too few would shift
// everything after it.
TEST_F(Dialogue, InvalidAnswersAreAskedAgain) {
    Answers a;
    a.mode = "0\n4\n2";         // menu twice wrong, then a range of g
    // A refused pair is asked again from the minimum. The dialogue therefore reads 3 and 2,
    // refuses them, and then reads 2 from this string and the final maximum 2 from gmax.
    a.groups = "3\n2\n2";         // min > max, then equal bounds
    a.gmax = "2";
    a.ncov = "3\n0\n1";         // two wrong covariance options
    a.start = "2.5\n4\n3";      // the switch is read as a real: 2.5 is not accepted
    a.tdist = "y";
    a.set_nu({"2", "-1", "0", "7", "9"});  // only gmin = 2 values; -1 and 0 refused
    ASSERT_EQ(run(a.text()), -1);
    const std::string out = cap.text(kConsole);
    EXPECT_EQ(count(out, " TYPE 1, 2, or 3\n"), 2);
    EXPECT_EQ(count(out, "             Do you wish to:\n"), 3);
    EXPECT_EQ(count(out, "\n    Min must be less than max try again\n"), 1);
    EXPECT_EQ(count(out, " What is the minimum number of groups you want to fit\n"), 2);
    EXPECT_EQ(count(out, "\n   ERROR expecting a 1 or 2. Repeat answer: \n"), 2);
    // The pattern joins the error to the question after it, so it also checks that the question is
    // repeated straight after each of the refused answers 2.5 and 4.
    EXPECT_EQ(count(out, "\n   ERROR expecting a 1,2 or a 3 repeat answer: \n Switch for initialisation\n"), 2);
    EXPECT_EQ(count(out, "\n  ERROR: NU value must be greater than 0\n"), 2);
    // NU 1 is asked for -1, 0 and 7, and NU 2 once for 9. A refused value repeats the same
    // component's question and does not move on to the next.
    EXPECT_EQ(count(out, "\n    What value for NU 1 : \n"), 3);
    EXPECT_EQ(count(out, "\n    What value for NU 2 : \n"), 1);
    EXPECT_EQ(st.imode, 3);
    EXPECT_EQ(st.gmin, 2);
    EXPECT_EQ(st.gmax, 2);
    EXPECT_EQ(s.ncov, 1);
    EXPECT_EQ(st.istart, 3.0);
    EXPECT_EQ(s.irobust, 2);
    // For a range the array has gmax entries, here 2; the other analyses hold g + 1.
    EXPECT_EQ(s.xuuorg, (std::vector<double>{7.0, 9.0}));
    // Equal covariance matrices: D is common and the D question is not asked.
    EXPECT_EQ(st.faopts[1], 1);
    EXPECT_EQ(count(out, "Use 0-Unrestricted Ds"), 0);
}

TEST_F(Dialogue, MissingInputFileIsAskedAgain) {
    Answers a;
    a.data = "nosuch.dat\n\nadir\ndata.dat";  // missing, empty, a directory
    ASSERT_EQ(run(a.text()), -1);
    const std::string out = cap.text(kConsole);
    // The name is shown in a field of 30 characters: nosuch.dat takes 10 and 20 blanks follow,
    // while the empty answer leaves 30 blanks. One unbroken match up to the next question also
    // shows that nothing else is printed between the attempts.
    EXPECT_NE(out.find(" Enter name of input file: \n"
                       " Cannot locate nosuch.dat                    \n"
                       " please re-enter file name: \n"
                       " Cannot locate                               \n"
                       " please re-enter file name: \n"
                       " Cannot locate adir                          \n"
                       " please re-enter file name: \n"
                       " Enter name of output file: \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(st.infile, "data.dat");
}

TEST_F(Dialogue, NamesAreTheWholeLine) {
    // A file named by the first 30 characters must not stand in for the longer name.
    const std::string name = "measurements_2024_site_A_and_B_v2.dat";  // 37 characters
    // A decoy under the shortened name: if the dialogue cut the answer to 30 characters, it would
    // find this file and go on without an error.
    std::ofstream(name.substr(0, 30)) << "9\n";
    std::ofstream(name) << "1\n";
    Answers a;
    // The trailing blanks must be dropped, since infile is expected to equal the bare name.
    a.data = name + "   ";
    a.report = "a_longer_folder_name_results_run1.out";
    ASSERT_EQ(run(a.text()), -1);
    EXPECT_EQ(st.infile, name);
    EXPECT_TRUE(fs::exists("a_longer_folder_name_results_run1.out"));
    EXPECT_FALSE(fs::exists("a_longer_folder_name_results_r"));
}

// xuuorg can have more entries than NU values were asked for. With g from 2 to 4 the values 3 and
// 5 are typed for the first two components, and entries 3 and 4 repeat the 5.
TEST_F(Dialogue, DegreesOfFreedomBeyondThoseAskedTakeTheLastValue) {
    struct Case {
        std::string menu;
        // nu starts with the option number, as set_nu expects; the rest are the values typed after
        // it.
        std::vector<std::string> groups, nu;
        std::vector<double> want;
        int irobust;
    };
    const std::vector<Case> cases = {
        {"2", {"2", "4"}, {"1", "3", "5"}, {3, 5, 5, 5}, 1},           // range 2..4: two asked
        {"3", {"boot.txt", "0", "2"}, {"2", "6", "8"}, {6, 8, 8}, 2},  // bootstrap: g + 1 = 3 rows
        {"1", {"2"}, {"3", "2.5"}, {2.5, 2.5, 2.5}, 3},                // one common value
        {"1", {"2"}, {"3", "0"}, {0, 0, 0}, 3},                        // taken as typed
        {"1", {"2"}, {"4"}, {0, 0, 0}, 4},                             // moments: nothing asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menu + " option " + std::to_string(c.irobust));
        // Fresh objects, so that an array or option left by the previous case cannot satisfy this
        // one.
        s = State();
        st = Settings();
        cap.clear();
        Answers a;
        a.mode = c.menu;
        a.set_groups(c.groups);
        a.tdist = "yes";
        a.set_nu(c.nu);
        ASSERT_EQ(run(a.text()), -1) << cap.text(kConsole);
        EXPECT_EQ(s.irobust, c.irobust);
        EXPECT_EQ(s.xuuorg, c.want);
        // Zero is accepted under option 3, whereas option 2 refuses it in
        // InvalidAnswersAreAskedAgain.
        EXPECT_EQ(count(cap.text(kConsole), "ERROR: NU"), 0);
    }
}

TEST_F(Dialogue, OnlyTheFourSpellingsOfYesChooseTComponents) {
    // The first word decides and its case matters: "yes please" counts as yes, while "Yes" and
    // "yesyes" do not. A word that is not one of the four is not asked again but means normal
    // components.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"yes", true},  {"YES", true},        {"y", true},   {"Y", true},
        {"yes please", true}, {"Yes", false}, {"n", false},  {"yES", false},
        {"yesyes", false},    {"no", false},
    };
    for (const auto& [word, t] : cases) {
        SCOPED_TRACE(word);
        s = State();
        st = Settings();
        cap.clear();
        Answers a;
        a.tdist = word;
        // Option 4 needs no NU values, so an accepted word calls for just this one extra answer.
        a.nuopt = "4";
        ASSERT_EQ(run(a.text()), -1);
        EXPECT_EQ(s.irobust, t ? 4 : 0);
        EXPECT_EQ(count(cap.text(kConsole), "  4-Degrees of freedom NU"), t ? 1 : 0);
    }
}

TEST_F(Dialogue, StoredStartsAskNeitherSearchNorSeeds) {
    struct Case {
        std::string start, ncov;
        std::vector<std::string> d;
        Faopts want;
        bool d_asked;
    };
    // The D question comes up for start 1 with unrestricted covariances. Start 2 settles D without
    // asking, from ncov: 2 gives unrestricted and 1 gives common. Equal covariances force a common
    // D under either start.
    const std::vector<Case> cases = {
        {"1", "2", {"1"}, {1, 1, 0}, true},
        {"1", "1", {}, {1, 1, 0}, false},
        {"2", "2", {}, {1, 0, 0}, false},
        {"2", "1", {}, {1, 1, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + c.start + " ncov " + c.ncov);
        s = State();
        st = Settings();
        // Recognisable values, so that a dialogue which set or cleared the seeds would be noticed
        // below.
        s.rng.iseed[0] = 11;
        s.rng.iseed[1] = 12;
        s.rng.iseed[2] = 13;
        cap.clear();
        Answers a;
        a.start = c.start;
        a.ncov = c.ncov;
        if (!c.d.empty()) a.dopt = c.d[0];
        ASSERT_EQ(run(a.text()), -1);
        const std::string out = cap.text(kConsole);
        EXPECT_EQ(st.faopts, c.want);
        EXPECT_EQ(count(out, "Use 0-Unrestricted Ds"), c.d_asked ? 1 : 0);
        EXPECT_EQ(count(out, "Random starts"), 0);
        EXPECT_EQ(count(out, "Random Seed"), 0);
        EXPECT_EQ(s.iseed0[0], 0);  // the dialogue leaves the saved copy alone
        EXPECT_EQ(s.rng.iseed[0], 11);
    }
}

// A first seed of 0 ends the seed questions: the other two keep the values they had before the
// dialogue, and the saved copy receives 0, 202 and 303.
TEST_F(Dialogue, FirstSeedZeroKeepsTheOtherTwo) {
    s.rng.iseed[0] = 101;
    s.rng.iseed[1] = 202;
    s.rng.iseed[2] = 303;
    Answers a;
    a.seeds = {"0"};
    ASSERT_EQ(run(a.text()), -1);
    const std::string out = cap.text(kConsole);
    EXPECT_NE(out.find(" Enter 0 to auto seed\n Random Seed 1\n Not done yet\n"), std::string::npos);
    EXPECT_EQ(count(out, "Random Seed 2"), 0);
    EXPECT_EQ(s.rng.iseed[0], 0);
    EXPECT_EQ(s.rng.iseed[1], 202);
    EXPECT_EQ(s.rng.iseed[2], 303);
    EXPECT_EQ(s.iseed0[0], 0);
    EXPECT_EQ(s.iseed0[1], 202);
    EXPECT_EQ(s.iseed0[2], 303);
}

// Each seed must be a state of its part of the generator (0 to its modulus
// less one); outside it the uniforms can fall below 0.
TEST_F(Dialogue, SeedsOutsideTheGeneratorsRangeStopTheRun) {
    struct Case {
        std::vector<std::string> seeds;
        std::string line;  // "" accepted
    };
    // The first case has the largest accepted value of each seed and the second the smallest for
    // seeds 2 and 3. The refused ones include 30269, one past the end for seed 1, as well as
    // negative and very large numbers.
    const std::vector<Case> cases = {
        {{"30268", "30306", "30322"}, ""},
        {{"1", "0", "0"}, ""},
        {{"30269", "2", "3"}, " ERROR: Random Seed 1 must lie in 0 to 30268; the answer was 30269\n"},
        {{"10000000", "2", "3"}, " ERROR: Random Seed 1 must lie in 0 to 30268; the answer was 10000000\n"},
        {{"-5", "2", "3"}, " ERROR: Random Seed 1 must lie in 0 to 30268; the answer was -5\n"},
        {{"1", "2147483647", "3"}, " ERROR: Random Seed 2 must lie in 0 to 30306; the answer was 2147483647\n"},
        {{"1", "2", "-1000000000"}, " ERROR: Random Seed 3 must lie in 0 to 30322; the answer was -1000000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seeds[0] + " " + c.seeds[1] + " " + c.seeds[2]);
        cap.clear();
        Answers a;
        a.seeds = c.seeds;
        EXPECT_EQ(run(a.text()), c.line.empty() ? -1 : 2);
        const std::string out = cap.text(kConsole);
        if (c.line.empty()) {
            EXPECT_EQ(count(out, "ERROR"), 0);
            EXPECT_EQ(s.rng.iseed[0], std::stoi(c.seeds[0]));
            EXPECT_EQ(s.rng.iseed[2], std::stoi(c.seeds[2]));
        } else {
            // The message must be the last thing on the console. The report holds it alone,
            // because nothing was written there before the stop.
            EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line);
            EXPECT_EQ(cap.text(kReport), c.line);
        }
    }
}

// Shows how numbers are taken from free text: a single number is read from the start of its line
// and the rest is dropped, while the column list runs over as many lines as it needs.
TEST_F(Dialogue, ColumnSubsetAndTheRestOfAnswerLines) {
    Answers a;
    a.rows = "20 rows in the file";
    a.cols = "5, and more";
    // The count may exceed the 5 columns and the list may repeat a column (2 appears twice); what
    // makes it a subset is that 6 differs from 5.
    a.use = "6";
    a.column_list = {"5 1", "2,2", "3", "4 and the rest"};  // one read over several lines
    a.transpose = "1";  // ignored with a subset
    ASSERT_EQ(run(a.text()), -1);
    const std::string out = cap.text(kConsole);
    EXPECT_NE(out.find(" (New Number of Columns):\n You may need to CHANGE THE PARAMETERS\n"
                       " Enter Column Numbers\n Do you wish to Transpose the data\n"),
              std::string::npos);
    EXPECT_EQ(s.nind, 20);
    EXPECT_EQ(s.natt, 5);
    // The layout is sub[0], the count, then the list in typed order. The text after the sixth
    // number, 4, is skipped, and the transpose answer is read from the next line.
    EXPECT_EQ(s.sub, (std::vector<int>{100, 6, 5, 1, 2, 2, 3, 4}));
    EXPECT_EQ(st.itrans, 1.0);
}

TEST_F(Dialogue, OutputFileThatCannotBeCreated) {
    struct Case {
        std::string out, script, model, want;
    };
    // Each case spoils one name and leaves the names asked before it valid, so the message has to
    // identify the right question. The last one names the input file itself, which opening for
    // output would wipe out.
    const std::vector<Case> cases = {
        {"nodir/run.out", "run.m", "run.model",
         "torva: cannot create the output file \"nodir/run.out\" (answer to \"Enter name of "
         "output file\"): No such file or directory\n"},
        {"run.out", "adir", "run.model",
         "torva: cannot create the matlab file \"adir\" (answer to \"What is the name of the "
         "matlab file\"): Is a directory\n"},
        {"run.out", "run.m", "data.dat",
         "torva: cannot create the model file \"data.dat\" (answer to \"What is the name of the "
         "model file\"): it is the input file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        cap.clear();
        Answers a;
        a.report = c.out;
        a.script = c.script;
        a.model = c.model;
        EXPECT_EQ(run(a.text()), 2);
        EXPECT_EQ(cap.text(kStderr), c.want);
    }
    // Read back after the loop to show that the clash with the input file was found before
    // data.dat was opened for writing.
    std::ifstream in("data.dat");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "1 2 3");  // the data file is untouched
}

// Zero rows is a readable integer, so it gives neither an InputError nor a repeated question: the
// run stops with status 2 and the same line on the console and in the report.
TEST_F(Dialogue, AnswersTheRunCannotUseStopWithALine) {
    Answers a;
    a.rows = "0";
    EXPECT_EQ(run(a.text()), 2);
    const std::string line = " ERROR: Number of Rows must be at least 1; the answer was 0\n";
    const std::string out = cap.text(kConsole);
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
    EXPECT_EQ(cap.text(kReport), line);
}

// The column list is stored as its numbers arrive: a count far beyond the
// numbers typed takes no storage for the numbers that never come.
TEST_F(Dialogue, AColumnListLongerThanTheAnswersTakesNoStorageForIt) {
    Answers a;
    a.use = "100000000";
    a.column_list = {"3 1 2"};
    const std::string all = a.text();
    try {
        run(all.substr(0, all.find("3 1 2\n") + 6));
        // Without this a dialogue that returned normally would pass the test, since the checks on
        // the message sit in the catch block.
        FAIL() << "no InputError";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "answers, line 10: expected integer value 4 of 100000000 of the column numbers, "
                               "but the input ended");
    }
    EXPECT_EQ(s.sub, (std::vector<int>{100, 100000000, 3, 1, 2}));
    // Storage for the full count would be about 400 MB of 4-byte integers; the five entries
    // present must not have reserved it.
    EXPECT_LT(s.sub.capacity(), 1000u);
}

TEST_F(Dialogue, UnreadableAnswersNameTheQuestion) {
    Answers a;
    a.rows = "twenty";
    try {
        run(a.text());
        FAIL() << "no InputError";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "answers, line 6: expected an integer for Number of Rows, found \"twenty\"");
    }
    Answers b;
    const std::string all = b.text();
    const std::string cut = all.substr(0, all.find("\nn\n") + 1);  // stops before the t answer
    try {
        run(cut);
        FAIL() << "no InputError";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "answers, line 15: expected the t-distribution answer (y/n), but the input "
                     "ended");
    }
}

// The answer checks on their own, one case per rule, with a usable base.
TEST(AnswerCheck, FirstUnusableAnswerIsNamed) {
    // Builds a new usable pair on each call, so a change made by one case cannot leak into the
    // next. sub[1] equals natt, which means no subset.
    auto base = [] {
        std::pair<State, Settings> p;
        p.first.nind = 20;
        p.first.natt = 3;
        p.first.sub = {100, 3};
        p.first.nattq = 1;
        p.second.imode = 2;
        p.second.gmin = p.second.gmax = 2;
        p.second.istart = 3.0;
        return p;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the last
        // argument is the answer to the t-distribution question.
        void (*change)(State&, Settings&, bool&);
        std::string want;
    };
    // A case with two unusable values also fixes the order of the checks: "columns" sets natt and
    // sub[1] to 0 and expects the message about natt. Entries of the column list are numbered from
    // 1, so {100, 2, 3, 0} fails at entry 2.
    const std::vector<Case> cases = {
        {"usable", [](State&, Settings&, bool&) {}, ""},
        {"rows", [](State& s, Settings&, bool&) { s.nind = -3; },
         "ERROR: Number of Rows must be at least 1; the answer was -3"},
        {"columns", [](State& s, Settings&, bool&) { s.natt = 0; s.sub[1] = 0; },
         "ERROR: Number of Columns must be at least 1; the answer was 0"},
        {"subset count", [](State& s, Settings&, bool&) { s.sub[1] = 0; },
         "ERROR: the number of columns to use (New Number of Columns) must be at least 1; the "
         "answer was 0"},
        {"column number", [](State& s, Settings&, bool&) { s.sub = {100, 2, 3, 0}; },
         "ERROR: column number 0 (entry 2 of the column list) is outside 1 to 3"},
        {"subset ignores transpose",
         [](State& s, Settings& st, bool&) { s.sub = {100, 2, 3, 1}; st.itrans = 5.0; }, ""},
        {"transpose", [](State&, Settings& st, bool&) { st.itrans = 0.5; },
         "ERROR: the answer to Transpose the data must be 0 or 1; the answer was 0.5"},
        {"factors", [](State& s, Settings&, bool&) { s.nattq = 0; },
         "ERROR: the number of factor dimensions must be at least 1; the answer was 0"},
        {"groups", [](State&, Settings& st, bool&) { st.gmin = st.gmax = 0; },
         "ERROR: the number of groups must be at least 1; the answer was 0"},
        {"range", [](State&, Settings& st, bool&) { st.imode = 3; st.gmin = -1; },
         "ERROR: the minimum number of groups must be at least 1; the answer was -1"},
        {"tested g", [](State&, Settings& st, bool&) { st.imode = 4; st.gmin = st.gmax = 0; },
         "ERROR: the value of g to test must be at least 1; the answer was 0"},
        {"replications", [](State&, Settings& st, bool&) { st.imode = 4; st.nboot = -1; },
         "ERROR: the number of Bootstrap replications must be at least 0; the answer was -1"},
        {"no replications", [](State&, Settings& st, bool&) { st.imode = 4; st.nboot = 0; }, ""},
        {"nu option", [](State& s, Settings&, bool& t) { t = true; s.irobust = 0; },
         "ERROR: the degrees-of-freedom option must be 1, 2, 3 or 4; the answer was 0"},
        {"normal", [](State& s, Settings&, bool& t) { t = false; s.irobust = 0; }, ""},
        {"range from a partition",
         [](State&, Settings& st, bool&) { st.imode = 3; st.gmax = 3; st.istart = 1.0; },
         "ERROR: a start from an initial partition or initial parameter estimates "
         "(initialisation 1 or 2) needs the minimum and maximum number of groups to be equal; "
         "they were 2 and 3 (use initialisation 3 for a range)"},
        {"one-g range from parameters",
         [](State&, Settings& st, bool&) { st.imode = 3; st.istart = 2.0; }, ""},
        {"bootstrap from parameters",
         [](State&, Settings& st, bool&) { st.imode = 4; st.istart = 2.0; },
         "ERROR: the Bootstrap analysis cannot start from initial parameter estimates "
         "(initialisation 2); use initialisation 1 or 3"},
        {"bootstrap from a partition",
         [](State&, Settings& st, bool&) { st.imode = 4; st.istart = 1.0; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [s, st] = base();
        // irobust is checked when this is true: 0 is refused in "nu option" but accepted in
        // "normal".
        bool tdist = false;
        c.change(s, st, tdist);
        // The text comes back without the leading blank and line end that the stopped runs above
        // show around it.
        EXPECT_EQ(answer_problem(s, st, tdist), c.want);
    }
}

}  // namespace
}  // namespace torva
