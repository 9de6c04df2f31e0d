// The rulebook through the library and through `torva fit`: each request of
// the shared table (tests/rules/requests.txt) gets its verdict from
// validate(), fit() throws the same first broken rule, and the command line,
// given the same request in its options, ends with that rule's message under
// the option of the row (the estimator's side is tests/python/test_rules.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cli/run_cli.h"
#include "library/library_support.h"
#include "rules/request_table.h"
#include "torva/torva.h"

namespace {

using torva_rules_test::RequestRow;

std::vector<double> reals(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string v; std::getline(in, v, ',');) out.push_back(std::strtod(v.c_str(), nullptr));
    return out;
}

int whole(const std::string& v) { return std::stoi(v); }

// The request of a row's library words ("tol=0", "seeds=1,2,3"), over g = 2
// with a few seeded starts.
torva::FitRequest request_of(const RequestRow& row) {
    torva::FitRequest r;
    r.g_min = r.g_max = 2;
    r.search.random_starts = 2;
    r.search.kmeans_starts = 2;
    r.search.seeds = {1, 2, 3};
    for (const std::string& w : row.library) {
        const auto eq = w.find('=');
        const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "tol") r.tol = std::strtod(value.c_str(), nullptr);
        else if (key == "search_tol") r.search_tol = std::strtod(value.c_str(), nullptr);
        else if (key == "max_iter") r.max_iter = whole(value);
        else if (key == "search_max_iter") r.search_max_iter = whole(value);
        else if (key == "d_floor") r.d_floor = std::strtod(value.c_str(), nullptr);
        else if (key == "random_starts") r.search.random_starts = whole(value);
        else if (key == "kmeans_starts") r.search.kmeans_starts = whole(value);
        else if (key == "subsample_percent") r.search.subsample_percent = std::strtod(value.c_str(), nullptr);
        else if (key == "search_sample") r.search.sample = std::strtoll(value.c_str(), nullptr, 10);
        else if (key == "nu") r.nu = reals(value);
        else if (key == "g_min") r.g_min = whole(value);
        else if (key == "g_max") r.g_max = whole(value);
        else if (key == "q") r.q = whole(value);
        else if (key == "threads") r.threads = whole(value);
        else if (key == "seeds") {
            const std::vector<double> s = reals(value);
            for (std::size_t k = 0; k < 3; ++k) r.search.seeds[k] = static_cast<int>(s.at(k));
        } else if (key == "stopping") EXPECT_TRUE(torva::stopping_named(value, r.stopping)) << w;
        else if (key == "distribution") EXPECT_TRUE(torva::distribution_named(value, r.distribution)) << w;
        else if (key == "nu_option") EXPECT_TRUE(torva::nu_option_named(value, r.nu_option)) << w;
        else if (key == "acceleration") EXPECT_TRUE(torva::acceleration_named(value, r.acceleration)) << w;
        else ADD_FAILURE() << "requests.txt, line " << row.line << ": no field " << key;
    }
    return r;
}

torva::Dataset three_groups() {
    std::size_t used = 0;
    return torva_library_test::dataset(
        torva_library_test::numbers(torva_library_test::examples_dir() / "three_groups.dat"), 150, 4, {}, used);
}

TEST(Rules, TheTableOfRequestsThroughTheLibrary) {
    const torva::Dataset data = three_groups();
    for (const RequestRow& row : torva_rules_test::request_table()) {
        SCOPED_TRACE("requests.txt, line " + std::to_string(row.line));
        const torva::FitRequest r = request_of(row);
        const std::vector<torva::RuleBreak> alone = torva::validate(r), breaks = torva::validate(data, r);
        if (row.verdict == "ok") {
            EXPECT_TRUE(breaks.empty()) << breaks.front().field << ": " << breaks.front().message;
            EXPECT_TRUE(alone.empty());
            EXPECT_NO_THROW(torva::fit(data, r));
            continue;
        }
        ASSERT_FALSE(breaks.empty());
        EXPECT_EQ(breaks.front().field, row.verdict);
        ASSERT_FALSE(alone.empty());
        EXPECT_EQ(alone.front().field, row.verdict);
        try {
            torva::fit(data, r);
            ADD_FAILURE() << "no RequestError";
        } catch (const torva::RequestError& e) {
            EXPECT_EQ(e.field, row.verdict);
            EXPECT_EQ(e.message, breaks.front().message);
            EXPECT_EQ(std::string(e.what()), e.field + ": " + e.message);
            // A message names no option of a front end: no "--", no field.
            EXPECT_EQ(e.message.find("--"), std::string::npos) << e.message;
            EXPECT_EQ(e.message.find("FitRequest"), std::string::npos) << e.message;
            EXPECT_EQ(e.message.find("SearchOptions"), std::string::npos) << e.message;
        }
    }
}

// The words of a row's command line with what it leaves out: g = 2 and a few
// seeded starts.
std::vector<std::string> command_of(const RequestRow& row, const std::string& data) {
    std::vector<std::string> args = {"fit", data};
    args.insert(args.end(), row.command_line.begin(), row.command_line.end());
    const auto given = [&](const char* option) {
        return std::find(row.command_line.begin(), row.command_line.end(), option) != row.command_line.end();
    };
    for (const auto& [option, value] : {std::pair{"--groups", "2"}, std::pair{"--random-starts", "2"},
                                        std::pair{"--kmeans-starts", "2"}, std::pair{"--seed", "1,2,3"}})
        if (!given(option)) args.insert(args.end(), {option, value});
    args.insert(args.end(), {"--quiet", "--out", "res"});
    return args;
}

TEST(Rules, TheTableOfRequestsThroughTheCommandLine) {
    const torva::Dataset data = three_groups();
    const std::string csv = (torva_library_test::examples_dir() / "three_groups.csv").string();
    const auto dir = torva_e2e::make_work_dir("rules");
    for (const RequestRow& row : torva_rules_test::request_table()) {
        if (row.command_line.empty()) continue;
        SCOPED_TRACE("requests.txt, line " + std::to_string(row.line));
        const int status = torva_cli_test::run_cli(dir, command_of(row, csv));
        const std::string err = torva_e2e::slurp(dir / ".stderr");
        if (row.verdict == "ok") {
            EXPECT_EQ(status, 0) << err;
            continue;
        }
        EXPECT_EQ(status, 2);
        const std::vector<torva::RuleBreak> breaks = torva::validate(data, request_of(row));
        ASSERT_FALSE(breaks.empty());
        // The library's message, unchanged, under the row's first option.
        EXPECT_EQ(err, "torva: " + row.command_line.front() + ": " + breaks.front().message + "\n");
    }
}

// Every broken rule of a request is reported, in the order of the fields.
TEST(Rules, EveryBrokenRuleIsListed) {
    torva::FitRequest r;
    r.q = 0;
    r.tol = 0.0;
    r.search.subsample_percent = 0.0;
    std::vector<std::string> fields;
    for (const torva::RuleBreak& b : torva::validate(r)) fields.push_back(b.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"FitRequest.q", "FitRequest.tol", "SearchOptions.subsample_percent"}));
}

// The bootstrap's, the model's and the sample's rules, each with its field.
TEST(Rules, BootstrapModelAndSampleRules) {
    torva::FitRequest r;
    r.g_max = 2;
    const auto boot = torva::validate_bootstrap(r, -1);
    ASSERT_EQ(boot.size(), 2u);
    EXPECT_EQ(boot[0].field, "FitRequest.g_max");
    EXPECT_EQ(boot[1].field, "replications");
    torva::Mixture m;
    m.g = 1;
    m.p = 2;
    m.q = 1;
    m.weights = {1.0};
    m.means = {0.0, 0.0};
    m.loadings = {1.0, 1.0};
    m.specific_variances = {1.0, -1.0};
    // A specific variance not above 0 breaks the model's rules, as in a model file.
    EXPECT_EQ(torva::validate(m).at(0).field, "Mixture.specific_variances");
    EXPECT_EQ(torva::validate_sample(m, 5, {1, 2, 3}).at(0).field, "Mixture.specific_variances");
    m.specific_variances = {1.0, 1.0};
    EXPECT_TRUE(torva::validate(m).empty());
    const auto drawn = torva::validate_sample(m, 0, {1, 2, 3});
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].field, "sample.n");
    m.distribution = torva::Distribution::t;
    EXPECT_EQ(torva::validate(m).at(0).field, "Mixture.nu");
}

}  // namespace
