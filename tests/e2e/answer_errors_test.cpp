// Answers the dialogue takes but the run cannot go on with, through the
// built binary: each row changes the answers of one run and the run ends
// with status 2, nothing on standard error, the console of the dialogue
// followed by one line naming the answer (answer_errors/stdout.txt holds each
// row's console byte for byte), that line alone in the report, and an empty
// result script and model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/answers.h"
#include "support/text_lines.h"

namespace {

namespace fs = std::filesystem;
using torva::testing::Answers;

fs::path table_dir() { return torva_e2e::source_root() / "tests" / "e2e" / "answer_errors"; }

// The consoles of the rows: the lines after "== <row>" up to the next such line.
std::map<std::string, std::string> consoles() {
    std::map<std::string, std::string> out;
    std::string* current = nullptr;
    for (const std::string& line : torva::testing::lines_of(torva::testing::read_file(table_dir() / "stdout.txt"))) {
        if (line.rfind("== ", 0) == 0) {
            current = &out[line.substr(3)];
        } else if (current) {
            *current += line + "\n";
        }
    }
    return out;
}

struct Row {
    const char* name;
    std::function<void(Answers&)> change;  // of analysis 1 on small.dat, 1 random and 1 k-means start
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"rows_zero", [](Answers& a) { a.rows = "0"; }},
        {"columns_zero", [](Answers& a) { a.cols = a.use = "0"; }},
        {"subset_zero", [](Answers& a) { a.use = "0"; }},
        {"factors_zero", [](Answers& a) { a.factors = "0"; }},
        {"column_out_of_range", [](Answers& a) { a.use = "2"; a.column_list = {"1 4"}; }},
        {"transpose_answer", [](Answers& a) { a.transpose = "2"; }},
        {"groups_zero", [](Answers& a) { a.groups = "0"; }},
        {"bootstrap_negative", [](Answers& a) { a.mode = "3"; a.nboot = "-1"; a.groups = "1"; }},
        {"nu_option", [](Answers& a) { a.tdist = "y"; a.nuopt = "5"; }},
        {"range_stored_start",
         [](Answers& a) {
             a.mode = "2";
             a.data = "part.dat";
             a.groups = "2";
             a.gmax = "3";
             a.start = "1";
         }},
        {"bootstrap_parameters",
         [](Answers& a) {
             a.mode = "3";
             a.data = "params.dat";
             a.groups = "1";
             a.start = "2";
         }},
    };
    return all;
}

class AnswerErrors : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AnswerErrors, StopWithTheirLine) {
    const fs::path binary = torva_e2e::torva_binary();
    ASSERT_FALSE(binary.empty()) << "TORVA_BINARY must name the built torva";
    const Row& row = rows()[GetParam()];
    const std::map<std::string, std::string> all = consoles();
    ASSERT_TRUE(all.count(row.name)) << "no console for " << row.name << " in answer_errors/stdout.txt";
    const std::string& console = all.at(row.name);

    Answers a;
    a.data = "small.dat";
    a.nrand = a.nkmean = "1";
    row.change(a);
    const fs::path work = torva_e2e::make_work_dir(std::string("torva_answer_errors_") + row.name);
    ASSERT_FALSE(work.empty());
    for (const char* f : {"small.dat", "part.dat", "params.dat"}) fs::copy(table_dir() / f, work / f);
    torva_e2e::write_file(work / "answers.txt", a.text());

    EXPECT_EQ(torva_e2e::run_in(binary, work), 2);
    EXPECT_EQ(torva_e2e::slurp(work / ".stdout"), console);
    EXPECT_EQ(torva_e2e::slurp(work / ".stderr"), "");
    const std::vector<std::string> lines = torva::testing::lines_of(console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(torva_e2e::slurp(work / "run.out"), lines.back() + "\n");
    for (const char* f : {"run.m", "run.model"}) {
        EXPECT_TRUE(fs::exists(work / f)) << f;
        EXPECT_EQ(torva_e2e::slurp(work / f), "") << f;
    }
    if (!HasFailure()) fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Rows, AnswerErrors, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(rows()[info.param].name);
                         });

}  // namespace
