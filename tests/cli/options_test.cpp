// The command line's options: the library's defaults, what each option sets,
// and one message per option value the command cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/options.h"

namespace {

using namespace torva::cli;

// Runs the parser on the arguments as a shell would pass them. The program's name goes in first,
// because the parser gets it as argv[0]; args is taken by value so that the insertion leaves the
// caller's list alone.
Command parse(std::vector<std::string> args) {
    args.insert(args.begin(), "torva");
    // Holds pointers into the strings of args, so it is filled after the insertion, which may move
    // them, and args must not change until the parser returns. No null pointer ends the list; the
    // count passed below is its only bound.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Gives the message of the CliError for a command line and checks on the way that its exit status
// is 2, so each refusal tested through here is held to that status too. An accepted line gives
// "(no error)", which matches none of the messages expected below and shows up plainly in a
// failure.
std::string error_of(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const CliError& e) {
        EXPECT_EQ(e.status, 2);
        return e.what();
    }
    return "(no error)";
}

TEST(Options, NoArgumentsMeansTheDialogue) {
    const char* argv[] = {"torva"};
    EXPECT_EQ(parse_command_line(1, argv).kind, CommandKind::dialogue);
}

TEST(Options, DefaultsAreTheLibrarys) {
    const Command c = parse({"fit", "d.csv", "--groups", "3"});
    ASSERT_EQ(c.kind, CommandKind::fit);
    const FitOptions& o = c.fit;
    // A request as the library builds it, with nothing set. Comparing with it catches a command
    // that sets a default of its own, but would follow a change in the library; the literal values
    // at the end of the test pin the numbers themselves.
    const torva::FitRequest spec;
    EXPECT_EQ(o.data_file, "d.csv");
    // A single number is a range of one value, so both ends are 3.
    EXPECT_EQ(o.groups.min, 3);
    EXPECT_EQ(o.groups.max, 3);
    EXPECT_EQ(o.factors.min, spec.q);
    EXPECT_EQ(o.factors.max, spec.q);
    EXPECT_EQ(o.request.covariance, spec.covariance);
    EXPECT_EQ(o.request.common_d, spec.common_d);
    EXPECT_EQ(o.request.distribution, spec.distribution);
    EXPECT_EQ(o.request.start, spec.start);
    EXPECT_EQ(o.request.search.random_starts, spec.search.random_starts);
    EXPECT_EQ(o.request.search.subsample_percent, spec.search.subsample_percent);
    EXPECT_EQ(o.request.search.kmeans_starts, spec.search.kmeans_starts);
    EXPECT_EQ(o.request.search.loadings, spec.search.loadings);
    EXPECT_EQ(o.seed.seeds, spec.search.seeds);
    // The seed option has two forms: three numbers fill seeds, one number fills value. Without the
    // option value stays empty and seeds keeps the library's three.
    EXPECT_FALSE(o.seed.value.has_value());
    EXPECT_EQ(o.request.tol, spec.tol);
    EXPECT_EQ(o.request.max_iter, spec.max_iter);
    EXPECT_EQ(o.request.search_tol, spec.search_tol);
    EXPECT_EQ(o.request.search_max_iter, spec.search_max_iter);
    EXPECT_EQ(o.request.scale, spec.scale);
    EXPECT_EQ(o.request.threads, spec.threads);
    EXPECT_EQ(o.header, HeaderMode::detect);
    EXPECT_EQ(o.out_dir, ".");
    EXPECT_FALSE(o.quiet);
    // The values docs/cli.md and the Python estimator state; the counts of
    // starts are left to the library (10, grown to 2 g by the strong search).
    EXPECT_FALSE(o.request.search.random_starts.has_value());
    EXPECT_EQ(o.request.search.subsample_percent, 100.0);
    EXPECT_FALSE(o.request.search.kmeans_starts.has_value());
    EXPECT_EQ(torva::kDefaultStarts, 10);
    EXPECT_EQ(o.request.tol, 1e-5);
    EXPECT_EQ(o.request.stopping, torva::Stopping::aitken);
    EXPECT_EQ(o.request.starts, torva::Starts::strong);
    EXPECT_EQ(o.request.d_floor, torva::kDefaultDFloor);
    EXPECT_EQ(o.request.max_iter, 1500);
}

TEST(Options, LegacyTakesTheDialoguesRulesAndEachRuleItsTolerance) {
    const torva::FitRequest dialogue = torva::dialogue_request();
    struct Row {
        std::vector<std::string> args;
        torva::Stopping stopping;
        torva::Starts starts;
        double tol, d_floor;
    };
    // The tolerance follows the stopping rule unless --tol is given: --stopping legacy alone
    // brings the dialogue's tolerance but leaves the starts and the floor at their defaults.
    // --legacy sets all four, with a floor of 0, and an explicit --tol or --d-floor wins over it,
    // as the third row shows with 1e-4 and 0.01. --starts legacy leaves the aitken rule and its
    // 1e-5 in place.
    const std::vector<Row> rows = {
        {{"--legacy"}, dialogue.stopping, dialogue.starts, dialogue.tol, 0.0},
        {{"--stopping", "legacy"}, torva::Stopping::legacy, torva::Starts::strong, dialogue.tol, torva::kDefaultDFloor},
        {{"--legacy", "--tol", "1e-4", "--d-floor", "0.01"}, dialogue.stopping, dialogue.starts, 1e-4, 0.01},
        {{"--starts", "legacy", "--d-floor", "0"}, torva::Stopping::aitken, torva::Starts::legacy, 1e-5, 0.0},
    };
    for (const Row& r : rows) {
        // The least a fit needs, the data file and --groups; the row's own options go after it.
        std::vector<std::string> args = {"fit", "d.csv", "--groups", "3"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Command c = parse(args);
        // The first option of the row labels a failure, so a row needs at least one argument.
        EXPECT_EQ(c.fit.request.stopping, r.stopping) << r.args[0];
        EXPECT_EQ(c.fit.request.starts, r.starts) << r.args[0];
        EXPECT_EQ(c.fit.request.tol, r.tol) << r.args[0];
        EXPECT_EQ(c.fit.request.d_floor, r.d_floor) << r.args[0];
    }
}

TEST(Options, EveryOptionReachesItsSetting) {
    // One long command line with values away from the defaults, so that an option which does not
    // reach its setting shows. The values must also agree with each other: six degrees of freedom
    // suit a largest g of 6, and --kmeans-starts 0 is allowed because --random-starts is 4.
    const Command c = parse({"fit", "d.tsv", "--groups", "1:6", "--factors", "2:4", "--covariance", "equal",
                             "--no-header", "--columns", "3,x", "--scale", "--t", "per_component", "--nu",
                             "5,6,7,8,9,10", "--random-starts", "4", "--subsample", "50", "--kmeans-starts", "0",
                             "--loadings", "random", "--seed", "4,5,6", "--tol", "1e-6", "--max-iter", "99",
                             "--search-tol", "0.01", "--search-max-iter", "20", "--threads", "3", "--out", "res",
                             "--quiet"});
    const FitOptions& o = c.fit;
    EXPECT_EQ(o.groups.min, 1);
    EXPECT_EQ(o.groups.max, 6);
    EXPECT_EQ(o.factors.min, 2);
    EXPECT_EQ(o.factors.max, 4);
    EXPECT_EQ(o.request.covariance, torva::Covariance::equal);
    EXPECT_TRUE(o.request.common_d);  // always so under equal matrices
    EXPECT_EQ(o.header, HeaderMode::no);
    // Column choices stay text at this stage, numbers and names alike; "3" is not turned into an
    // index here.
    EXPECT_EQ(o.layout.columns, (std::vector<std::string>{"3", "x"}));
    EXPECT_TRUE(o.request.scale);
    EXPECT_EQ(o.request.distribution, torva::Distribution::t);
    EXPECT_EQ(o.request.nu_option, torva::NuOption::per_component);
    EXPECT_EQ(o.request.nu, (std::vector<double>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(o.request.search.random_starts, 4);
    EXPECT_EQ(o.request.search.subsample_percent, 50.0);
    EXPECT_EQ(o.request.search.kmeans_starts, 0);
    EXPECT_EQ(o.request.search.loadings, torva::LoadingsInit::random);
    EXPECT_EQ(o.seed.seeds, (std::array<int, 3>{4, 5, 6}));
    EXPECT_EQ(o.request.tol, 1e-6);
    EXPECT_EQ(o.request.max_iter, 99);
    EXPECT_EQ(o.request.search_tol, 0.01);
    EXPECT_EQ(o.request.search_max_iter, 20);
    EXPECT_EQ(o.request.threads, 3);
    EXPECT_EQ(o.out_dir, "res");
    EXPECT_TRUE(o.quiet);

    // Options that cannot stand beside those of the first command line: --header excludes
    // --no-header, and --transpose excludes --columns. It also takes the other forms of --start,
    // with a file as a second word, and of --seed, with one number.
    const Command s = parse({"fit", "d.csv", "--groups", "2", "--start", "partition", "labels.txt", "--t",
                             "moments", "--seed", "17", "--transpose", "--header", "--common-d"});
    EXPECT_EQ(s.fit.request.start, torva::StartKind::partition);
    EXPECT_EQ(s.fit.start_file, "labels.txt");
    EXPECT_EQ(s.fit.request.nu_option, torva::NuOption::moments);
    EXPECT_EQ(s.fit.seed.value, 17u);
    // The largest unsigned 64-bit number, 2^64 - 1. It comes through exactly only if it is read as
    // unsigned and not by way of a signed integer or a double.
    EXPECT_EQ(parse({"fit", "d.csv", "--groups", "2", "--seed", "18446744073709551615"}).fit.seed.value,
              18446744073709551615u);
    EXPECT_TRUE(s.fit.layout.transpose);
    EXPECT_EQ(s.fit.header, HeaderMode::yes);
    EXPECT_TRUE(s.fit.request.common_d);

    const Command b = parse({"bootstrap", "d.csv", "--groups", "2", "--replications", "19"});
    EXPECT_EQ(b.kind, CommandKind::bootstrap);
    EXPECT_EQ(b.fit.replications, 19);

    // For score the model file comes first and the data second.
    const Command m = parse({"score", "model.json", "new.csv", "--out", "o", "--columns", "a,b"});
    EXPECT_EQ(m.kind, CommandKind::score);
    EXPECT_EQ(m.score.model_file, "model.json");
    EXPECT_EQ(m.score.data_file, "new.csv");
    EXPECT_EQ(m.score.out_dir, "o");
    EXPECT_EQ(m.score.layout.columns, (std::vector<std::string>{"a", "b"}));

    // Help is given although DATA and --groups are missing, so it must be recognised before the
    // required arguments are checked. It arrives as a Command with its text, not as an error.
    EXPECT_EQ(parse({"fit", "--help"}).kind, CommandKind::help);
    EXPECT_NE(parse({"fit", "--help"}).help.find("--max-iter"), std::string::npos);
}

TEST(Options, RejectsValuesTheCommandCannotUse) {
    // Each line has one thing wrong, and the whole message is compared. In "value 1 is not a
    // finite number above 0" the 1 is the position in the list, counted from 1, while the value is
    // 0. The number of values for --nu is checked against the largest g: two values for a g of 3
    // are refused. "1,equal" counts as a repeat because 1 is another way to write equal, and
    // "equal," is refused for the empty item after its comma.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"fit", "d.csv", "--groups", "0"}, "--groups: expected at least 1 component, got 0"},
        {{"fit", "d.csv", "--groups", "4:2"}, "--groups: expected a largest g of at least the smallest, 4, got 2"},
        {{"fit", "d.csv", "--groups", "2", "--factors", "3:1"}, "--factors: the range 3:1 ends below its start"},
        {{"fit", "d.csv", "--groups", "1:x"}, "--groups: expected a whole number or a range such as 1:6, found \"1:x\""},
        {{"fit", "d.csv", "--groups", "2", "--factors", "2.5"},
         "--factors: expected a whole number or a range such as 1:6, found \"2.5\""},
        {{"fit", "d.csv", "--groups", "2", "--covariance", "diag"},
         "--covariance: expected equal or unrestricted, found \"diag\""},
        {{"fit", "d.csv", "--groups", "2", "--t", "free"},
         "--t: expected fixed, per_component, common or moments, found \"free\""},
        {{"fit", "d.csv", "--groups", "2", "--nu", "4"}, "--nu: degrees of freedom need --t"},
        {{"fit", "d.csv", "--groups", "2", "--t", "fixed", "--nu", "0"},
         "--nu: value 1 is not a finite number above 0"},
        {{"fit", "d.csv", "--groups", "3", "--t", "fixed", "--nu", "1,2"},
         "--nu: expected 1 value or one per component of the largest g (3), got 2"},
        {{"fit", "d.csv", "--groups", "2", "--t", "common", "--nu", "1,2"},
         "--nu: the common option takes 1 value, got 2"},
        {{"fit", "d.csv", "--groups", "2", "--t", "moments", "--nu", "3"},
         "--nu: the moments option estimates its own starting degrees of freedom"},
        {{"fit", "d.csv", "--groups", "2", "--start", "partition"}, "--start partition: expected the name of its file"},
        {{"fit", "d.csv", "--groups", "2", "--start", "auto", "f"}, "--start auto takes no file, found \"f\""},
        {{"fit", "d.csv", "--groups", "2", "--start", "guess"},
         "--start: expected auto, partition FILE or parameters FILE, found \"guess\""},
        {{"fit", "d.csv", "--groups", "1:3", "--start", "parameters", "p.txt"},
         "--start: a parameters start fits one g, not a range"},
        {{"bootstrap", "d.csv", "--groups", "2", "--replications", "5", "--start", "partition", "l.txt"},
         "--start: the bootstrap takes automatic starts only"},
        {{"bootstrap", "d.csv", "--groups", "1:2", "--replications", "5"},
         "--groups: the bootstrap tests one g against g + 1, not a range"},
        {{"bootstrap", "d.csv", "--groups", "2", "--replications", "-1"}, "--replications: expected 0 or more, got -1"},
        {{"fit", "d.csv", "--groups", "2", "--random-starts", "0", "--kmeans-starts", "0"},
         "--random-starts: the automatic start needs at least one random or k-means start"},
        {{"fit", "d.csv", "--groups", "2", "--subsample", "0"},
         "--subsample: expected a percentage above 0 and at most 100"},
        {{"fit", "d.csv", "--groups", "2", "--subsample", "101"},
         "--subsample: expected a percentage above 0 and at most 100"},
        {{"fit", "d.csv", "--groups", "2", "--tol", "0"}, "--tol: expected a finite number above 0"},
        {{"fit", "d.csv", "--groups", "2", "--max-iter", "0"}, "--max-iter: expected at least 1 iteration, got 0"},
        {{"fit", "d.csv", "--groups", "2", "--threads", "-2"}, "--threads: expected 0 (the engine's choice) or more, got -2"},
        {{"fit", "d.csv", "--groups", "2", "--loadings", "pca"}, "--loadings: expected eigen or random, found \"pca\""},
        {{"fit", "d.csv", "--groups", "2", "--seed", "1,2"},
         "--seed: expected three seeds A,B,C or one whole number of 0 or more, found \"1,2\""},
        {{"fit", "d.csv", "--groups", "2", "--seed", "-4"},
         "--seed: expected three seeds A,B,C or one whole number of 0 or more, found \"-4\""},
        {{"fit", "d.csv", "--groups", "2", "--distribution", "normal,cauchy"},
         "--distribution: expected normal or t, found \"cauchy\""},
        {{"fit", "d.csv", "--groups", "2", "--distribution", "normal", "--t", "common"},
         "--t: t components need t among --distribution"},
        {{"fit", "d.csv", "--groups", "2", "--covariance", "equal,unrestricted,equal"},
         "--covariance: equal is given twice"},
        {{"fit", "d.csv", "--groups", "2", "--covariance", "1,equal"}, "--covariance: equal is given twice"},
        {{"fit", "d.csv", "--groups", "2", "--covariance", "equal,"},
         "--covariance: expected a comma-separated list, found \"equal,\""},
        {{"fit", "d.csv", "--groups", "2", "--d-form", "shared"},
         "--d-form: expected separate or common, found \"shared\""},
        {{"fit", "d.csv", "--groups", "2", "--d-form", "common", "--common-d"},
         "--common-d: give --d-form or --common-d, not both"},
        {{"fit", "d.csv", "--groups", "2", "--distribution", "normal", "--nu", "4"}, "--nu: degrees of freedom need --t"},
        {{"bootstrap", "d.csv", "--groups", "2", "--replications", "5", "--covariance", "equal,unrestricted"},
         "--covariance: the bootstrap fits one model family"},
    };
    for (const auto& [args, message] : cases) {
        // The cases have no names, so the expected message tells which one failed.
        SCOPED_TRACE(message);
        EXPECT_EQ(error_of(args), message);
    }
}

// Each list of families: every combination, distribution outer, then
// covariance, then the form of D; equal matrices once, with their one D.
TEST(Options, FamilyListsGiveEveryCombination) {
    // The options added to a plain fit, and the names of the families they should give, in order.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    };
    // Two covariances and two forms of D would make four families, but equal matrices have one
    // form, which leaves three. The order follows the lists as typed: "2,1" gives unrestricted
    // before equal, and "t,normal" puts both t families first. --t alone, without --distribution,
    // turns the single family into a t family.
    const std::vector<Case> cases = {
        {{}, {"normal unrestricted separate-d"}},
        {{"--common-d"}, {"normal unrestricted common-d"}},
        {{"--covariance", "equal"}, {"normal equal"}},
        {{"--t", "common"}, {"t unrestricted separate-d"}},
        {{"--covariance", "unrestricted,equal", "--d-form", "separate,common"},
         {"normal unrestricted separate-d", "normal unrestricted common-d", "normal equal"}},
        {{"--distribution", "t,normal", "--covariance", "2,1"},
         {"t unrestricted separate-d", "t equal", "normal unrestricted separate-d", "normal equal"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"fit", "d.csv", "--groups", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const FitOptions o = parse(args).fit;
        std::vector<std::string> names;
        for (const Family& f : o.families) names.push_back(family_name(f));
        // Compares the two lists whole, so a family too many, one missing or one out of order
        // fails.
        EXPECT_EQ(names, c.names);
        // The request carries the first family's model.
        EXPECT_EQ(o.request.covariance, o.families.front().covariance);
        // Under equal matrices the family's own common_d must agree with the request too, although
        // its name says nothing of the form of D.
        EXPECT_EQ(o.request.common_d, o.families.front().common_d);
        EXPECT_EQ(o.request.distribution, o.families.front().distribution);
    }
    // Normal comes first in the list, so the t family is at index 1 and carries the option given
    // by --t. The use of at() makes a missing second family an exception and not a read past the
    // end.
    const FitOptions t = parse({"fit", "d.csv", "--groups", "2", "--distribution", "normal,t", "--t", "fixed"}).fit;
    EXPECT_EQ(t.families.at(1).nu_option, torva::NuOption::fixed);
    // Off unless asked for; the next line gives the option and expects it on.
    EXPECT_FALSE(t.choose_degenerate);
    EXPECT_TRUE(parse({"fit", "d.csv", "--groups", "2", "--choose-degenerate"}).fit.choose_degenerate);
}

TEST(Options, ParserErrorsNameTheSubcommand) {
    // Errors found while the command line is parsed: missing or unknown arguments, text where a
    // number belongs, options that exclude each other and an unknown subcommand. Only a telling
    // part of each message is given, so the wording around it may change without breaking the
    // test.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"fit", "d.csv"}, "--groups is required"},
        {{"fit", "--groups", "2"}, "DATA is required"},
        {{"fit", "d.csv", "--groups", "2", "--max-iter", "many"}, "--max-iter"},
        {{"fit", "d.csv", "--groups", "2", "--bogus"}, "--bogus"},
        {{"fit", "d.csv", "--groups", "2", "--header", "--no-header"}, "excludes"},
        {{"fit", "d.csv", "--groups", "2", "--columns", "1", "--transpose"}, "excludes"},
        {{"bootstrap", "d.csv", "--groups", "2"}, "--replications is required"},
        {{"score", "m.json"}, "DATA is required"},
        {{"plot"}, "plot"},
    };
    for (const auto& [args, part] : cases) {
        // Were the line accepted, this would be "(no error)", which holds neither the part nor the
        // hint, so both searches below would fail.
        const std::string m = error_of(args);
        SCOPED_TRACE(m);
        EXPECT_NE(m.find(part), std::string::npos);
        // Whatever went wrong, the message must point to --help and, as the next check asks, stay
        // on one line.
        EXPECT_NE(m.find("--help lists the options"), std::string::npos);
        EXPECT_EQ(m.find('\n'), std::string::npos);
    }
}

}  // namespace
