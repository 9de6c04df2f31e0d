/*
 * Runs the question-and-answer session that configures a run, with setup calling the question
 * routines in a fixed order and storing the answers in State and Settings. Some answers are asked
 * again on the spot, while others are kept as typed and judged together by answer_problem at the
 * end, so code in between must tolerate counts that are zero or negative. Output files are claimed
 * without being truncated as their names arrive, then committed together once the last claim has
 * succeeded. Seed and final answer errors go to the console and the report, which is why both can
 * occur only after that commit.
 */
#include "dialogue/dialogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include "dialogue/answer_check.h"
#include "dialogue/output_files.h"
#include "input/data_reader.h"
#include "numeric/random.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

constexpr std::string_view kMenuIndent = "            ";  // 12 blanks

void say(std::string_view text) {
    Record r;
    r << text;
    console(r);
}

void say_lines(std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) say(l);
}

// The input file must exist, be a regular file (a folder opens for reading
// on this system but holds no lines; a pipe or a device such as /dev/zero
// cannot be read twice or never ends) and be readable.
bool opens_for_reading(const std::string& name) {
    // The type is checked with stat before fopen, because opening a pipe for reading would wait
    // for a writer.
    if (name.empty()) return false;
    struct stat sb;
    if (::stat(name.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    std::FILE* f = std::fopen(name.c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The D question: with equal covariance matrices D is common without asking.
void ask_d(FreeReader& in, int ncov, Faopts& faopts) {
    // faopts[1] is set on both paths, so a caller need not give it a value first.
    if (ncov == 1) {
        faopts[1] = 1;
        return;
    }
    say("Use 0-Unrestricted Ds, 1-Common Ds");
    faopts[1] = in.read_int("the D option (0 or 1)");
}

// One seed, refused (console and report, ProgramStop{2}) outside the range of
// its part of the generator.
int read_seed(FreeReader& in, int k) {
    const std::string what = "Random Seed " + std::to_string(k + 1);
    const int v = in.read_int(what);
    // The limit differs for each of the three seeds, hence the index k. Zero is within range for
    // all of them, but only a first seed of 0 is treated specially, by getseeds.
    if (v < 0 || v > kSeedMax[k]) {
        Record r;
        r << "ERROR: " + what + " must lie in 0 to " + std::to_string(kSeedMax[k]) +
                 "; the answer was " + std::to_string(v);
        console_and_report(r);
        throw ProgramStop{2};
    }
    return v;
}

// Just these four spellings count as yes; any other word, "Yes" included, is taken as no.
bool is_yes(const std::string& word) {
    return word == "yes" || word == "YES" || word == "y" || word == "Y";
}

}  // namespace

void getopt(FreeReader& in, int& imode) {
    say_lines({"      ---------------------------------",
               "      VERSION OF TORVA TO FIT MIXTURES",
               "            OF FACTORS ANALYZERS",
               "            Jun 7th 2001 - Model file",
               "            added for cross validation",
               "            Jun 18th 2001 -Add common D",
               "      ---------------------------------"});
    // The whole menu is shown again after a number outside 1 to 3.
    for (;;) {
        units::put(kConsole, std::string_view());
        for (std::string_view l : {" Do you wish to:",
                                   "  1. Fit a g-component normal mixture model for a",
                                   "     specified g using mixtures of factors analyzers",
                                   "  2. Fit a g-component normal mixture model for a",
                                   "     range of values of g using mixtures of factors",
                                   "     analyzers",
                                   "  3. Carry out a Bootstrap analysis of -2log(Lambda)"}) {
            units::put(kConsole, std::string(kMenuIndent) + std::string(l));
        }
        const int answer = in.read_int("the analysis choice (1, 2 or 3)");
        units::put(kConsole, Record());
        if (answer >= 1 && answer <= 3) {
            say("The input file should contain the data set.");
            // The modes used by the rest of the dialogue are one above the menu numbers: choice 1
            // gives imode 2 (one g), 2 gives 3 (a range) and 3 gives 4 (the bootstrap).
            imode = answer + 1;
            units::put(kConsole, Record());
            return;
        }
        say("TYPE 1, 2, or 3");
    }
}

void getio(FreeReader& in, std::string& infile, OutputFiles& outputs) {
    say("Enter name of input file: ");
    infile = in.read_name("the name of the input file");
    // Only the input name is asked again. An output name that cannot be used ends the run inside
    // claim_output.
    while (!opens_for_reading(infile)) {
        Record r;
        r << "Cannot locate " << shown_name(infile);
        console(r);
        say("please re-enter file name: ");
        infile = in.read_name("the name of the input file");
    }

    say("Enter name of output file: ");
    const std::string report_name = in.read_name("the name of the output file");
    // The data file must be recorded before the first claim, since each claim compares its file
    // with outputs.data to keep the input from being overwritten.
    outputs.data = infile;
    claim_output(outputs, kReport, report_name, "output file", "Enter name of output file");

    say_lines({"What is the name of the matlab file", "you wish to output to (must end  in .m)"});
    const std::string script_name = in.read_name("the name of the matlab file");
    claim_output(outputs, kScript, script_name, "matlab file", "What is the name of the matlab file");

    say_lines({"What is the name of the model file", "you wish to output to store the model "});
    const std::string model_name = in.read_name("the name of the model file");
    claim_output(outputs, kModel, model_name, "model file", "What is the name of the model file");
}

// The count is stored as typed; setup clamps it where it sizes storage, and answer_problem refuses
// a value below 1.
void getnind(FreeReader& in, int& nind) {
    say("Number of Rows:");
    nind = in.read_int("Number of Rows");
}

void getnatt(FreeReader& in, State& s) {
    say("Number of Columns:");
    s.natt = in.read_int("Number of Columns");
    say_lines({"Use a Subset of Columns", "(New Number of Columns):"});
    const int nsub = in.read_int("the number of columns to use");
    // A list that cannot be held stops here; one that can is stored only as
    // its numbers arrive.
    storage_for(std::max(nsub, 0) + std::int64_t{2}, 1, sizeof(int));
    // Two leading entries come before the column numbers: using columns 1, 4 and 5 of 5 ends as
    // {100, 3, 1, 4, 5}. When every column is used, sub keeps just these two entries and no list
    // is asked for.
    s.sub = {100, nsub};
    // This is a remark and not a refusal: the list is still read. Its entries are checked for
    // range but not for repeats, so 7 entries drawn from 5 columns can pass.
    if (nsub > s.natt) say("You may need to CHANGE THE PARAMETERS");
    // A count below 1 has no list to ask for; the answer check stops the run.
    if (nsub != s.natt && nsub >= 1) {
        say("Enter Column Numbers");
        in.append_ints(s.sub, nsub, "the column numbers");
    }
}

void getng(FreeReader& in, State& s, Settings& st, OutputFiles& outputs) {
    switch (st.imode) {
        case 2:
            say("Number of groups: ");
            // A single g is stored as a range of one, so gmin and gmax are both set whatever the
            // mode.
            st.gmin = st.gmax = in.read_int("the number of groups");
            break;
        case 3:
            for (;;) {
                say("What is the minimum number of groups you want to fit");
                st.gmin = in.read_int("the minimum number of groups");
                say("What is the maximum number of groups you want to fit");
                st.gmax = in.read_int("the maximum number of groups");
                // Equal limits are accepted, despite the wording of the message below; a minimum
                // of 4 with a maximum of 2 asks both questions again.
                if (st.gmin <= st.gmax) break;
                say("   Min must be less than max try again");
            }
            break;
        default:
            say("Enter the name of output file for Bootstrap:");
            s.bootfile = in.read_name("the name of the Bootstrap file");
            // The file is opened for appending, so its earlier contents stay, and the descriptor
            // is closed again once the claim has succeeded. The claim still takes part in the
            // comparison with the other outputs.
            claim_append(outputs, s.bootfile, "Bootstrap file", "Enter the name of output file for Bootstrap:");
            say("Enter the number of Bootstrap replications:");
            st.nboot = in.read_int("the number of Bootstrap replications");
            say("What value of g do you wish to test (g versus g+1)?");
            // Only the smaller model is stored: an answer of 2 tests 2 against 3 groups, with gmin
            // and gmax both 2.
            st.gmin = st.gmax = in.read_int("the value of g to test");
            break;
    }
}

// On return ncov is 1 or 2, so setup and ask_d need to distinguish only equal from unrestricted.
void getncov(FreeReader& in, int& ncov) {
    for (;;) {
        say("Covariance matrix option (1 = equal,2 = unrestricted)");
        ncov = in.read_int("the covariance matrix option (1 or 2)");
        if (ncov == 1 || ncov == 2) return;
        say("  ERROR expecting a 1 or 2. Repeat answer: ");
    }
}

void getst(FreeReader& in, double& istart) {
    for (;;) {
        say_lines({"Switch for initialisation", "    1 = initial partition of data,",
                   "    2 = initial parameter estimates,", "    3 = automatic initial grouping "});
        istart = in.read_real("the switch for initialisation (1, 2 or 3)");
        // The switch is read as a real and compared exactly, so 2.5 is asked again rather than cut
        // to 2. Later tests of istart against 1.0, 2.0 and 3.0 depend on this.
        if (istart == 1.0 || istart == 2.0 || istart == 3.0) return;
        say("  ERROR expecting a 1,2 or a 3 repeat answer: ");
    }
}

// s.xuuorg must already have its final size, because this routine fills the vector but never grows
// it.
void exopt(FreeReader& in, State& s, int gmin) {
    say_lines({"  1-Fixed user-defined degrees of freedom NU",
               "    for each component",
               "  2-Degrees of freedom NU estimated for each",
               "    component (from user-supplied initial value)",
               "  3-Common degrees of freedom NU estimated for the",
               "    components (from user-supplied initial value)",
               "  4-Degrees of freedom NU estimated for each component",
               "    (moments estimates used as the initial values): "});
    s.irobust = in.read_int("the degrees-of-freedom option (1 to 4)");
    std::vector<double>& nu = s.xuuorg;
    // gmin has not been validated yet, so a negative value becomes 0 and no NU is asked for. The
    // size of nu is the upper bound, which keeps the writes below inside the vector.
    const int asked = std::min<int>(std::max(gmin, 0), static_cast<int>(nu.size()));
    if (s.irobust == 1 || s.irobust == 2) {
        for (int k = 0; k < asked; ++k) {
            const std::string what = "NU of component " + std::to_string(k + 1);
            for (;;) {
                Record r;
                r << "   What value for NU" << (k + 1) << ": ";
                console(r);
                const double v = in.read_real(what);
                // Written as v > 0.0, the test also rejects a NaN. With gmin = 2, four entries in
                // nu and answers 5 and 8, the loop stores 5 and 8 and the fill at the end makes it
                // 5, 8, 8, 8.
                if (v > 0.0) {
                    nu[k] = v;
                    break;
                }
                say(" ERROR: NU value must be greater than 0");
            }
        }
    } else if (s.irobust == 3) {
        say("   What value for NU: ");
        const double v = in.read_real("the common NU");
        for (int k = 0; k < asked; ++k) nu[k] = v;
    } else {
        return;  // option 4: moment estimates; any other option is refused later
    }
    // The fits of more components than were asked for (the upper end of a
    // range, the g + 1 fit of the bootstrap) start from the last value typed.
    if (asked >= 1) std::fill(nu.begin() + asked, nu.end(), nu[asked - 1]);
}

// Asked only when setup has istart 3, the automatic initial grouping; for the other starts these
// three settings are left untouched.
void getsrch(FreeReader& in, Settings& st) {
    say("How many Random starts");
    st.nrand = in.read_int("the number of Random starts");
    say("What percentage of the data to be used (eg 10=10%)");
    st.psub = in.read_real("the percentage of the data");
    say("How many K-means starts");
    st.nkmean = in.read_int("the number of K-means starts");
}

void getseeds(FreeReader& in, State& s) {
    say_lines({"Enter 0 to auto seed", "Random Seed 1"});
    // The first seed decides whether the other two are asked for: any nonzero value leads to both
    // questions. Each seed is stored only after read_seed has accepted it.
    const int first = read_seed(in, 0);
    if (first != 0) {
        s.rng.iseed[0] = first;
        say("Random Seed 2");
        s.rng.iseed[1] = read_seed(in, 1);
        say("Random Seed 3");
        s.rng.iseed[2] = read_seed(in, 2);
    } else {
        say("Not done yet");
        s.rng.iseed[0] = 0;
    }
}

void setup(State& s, Settings& st, FreeReader& in) {
    // Until the commit this object owns the open descriptors, and its destructor closes them if a
    // ProgramStop leaves setup early.
    OutputFiles outputs;
    getopt(in, st.imode);
    st.faopts[0] = 1;
    getio(in, st.infile, outputs);
    getnind(in, s.nind);
    getnatt(in, s);

    say_lines({"Do you wish to Transpose the data", " so that you cluster the Columns",
               " (0=No ,1=Yes)"});
    st.itrans = 0.0;
    st.itrans = in.read_real("the transpose answer (0 or 1)");

    say("How many factor dimensions");
    s.nattq = in.read_int("the number of factor dimensions");

    say("Scale Data (0-No,1-Yes)");
    st.iscale = in.read_real("the scale answer (0 or 1)");

    getng(in, s, st, outputs);
    getncov(in, s.ncov);
    getst(in, st.istart);
    // This file is needed only for this pair of answers, so the check has to wait for getst, yet
    // must come before the commit so that a refusal leaves the earlier outputs intact.
    if (st.imode == 4 && st.istart == 1.0) {
        claim_side_file(outputs, "fort.40", "written by the Bootstrap analysis from an initial partition");
    }
    // Every output has been checked: only now are the earlier files truncated.
    commit_outputs(outputs);

    // Values used wherever the D and loadings questions are not asked.
    st.faopts[1] = s.ncov == 1 ? 1 : 0;
    st.faopts[2] = 0;
    // Start 1 asks the D question here and start 3 asks it further down, after the search
    // settings. Start 2 never asks, so it keeps the value set above: common for equal covariances,
    // otherwise unrestricted.
    if (st.istart == 1.0) ask_d(in, s.ncov, st.faopts);

    // Step 15 of the dialogue sizes u (n x G) and the three G-vectors of the
    // degrees of freedom; a number of groups whose arrays cannot be had stops
    // here with the storage message rather than later, part-way through.
    const int G = component_rows(st);
    // The + 3 stands for the three G-vectors beside the n columns of u: n = 100 and G = 3 ask for
    // 3 x 103 doubles. The sum is formed in 64 bits so that a very large row count cannot
    // overflow, and a negative one counts as 0.
    storage_for(G, std::int64_t{std::max(s.nind, 0)} + 3, sizeof(double));
    s.xuuorg.assign(static_cast<std::size_t>(G), 0.0);

    // Stays 0 when t-distributions are declined; otherwise exopt replaces it with the option
    // typed.
    s.irobust = 0;
    say("Do you wish to use t-distributions (y/n)?");
    const bool tdist = is_yes(in.read_word("the t-distribution answer (y/n)"));
    if (tdist) exopt(in, s, st.gmin);

    if (st.istart == 3.0) {
        getsrch(in, st);
        ask_d(in, s.ncov, st.faopts);
        say_lines({"Initialization method for B", " 0-Bishop (based on eigenvalues/vectors)",
                   " 1-Hinton (random)"});
        st.faopts[2] = in.read_int("the initialization method for B (0 or 1)");
        getseeds(in, s);
        // Keeps the seeds as they stand at the end of the dialogue, apart from the generator's own
        // copy in s.rng. This happens only for start 3, the one case in which seeds are asked for.
        std::copy(std::begin(s.rng.iseed), std::end(s.rng.iseed), std::begin(s.iseed0));
    }

    // tdist is passed along because irobust is legitimately 0 without t components and must then
    // not be tested against 1 to 4.
    const std::string problem = answer_problem(s, st, tdist);
    if (!problem.empty()) {
        Record r;
        r << problem;
        console_and_report(r);
        throw ProgramStop{2};
    }
}

}  // namespace torva
