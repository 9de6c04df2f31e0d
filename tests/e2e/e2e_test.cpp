// End-to-end runs of the torva binary. Every directory tests/e2e/cases/<case>/
// is one test: its files (all but expected/) are copied into a fresh
// directory, torva runs there with answers.txt on standard input, and the run
// is compared with expected/: stdout, status (the exit status as text),
// stderr when the case has one, and every other file byte for byte with the
// file of the same name the run produced. tests/e2e/regen.sh rewrites expected/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace fs = std::filesystem;

namespace {

using torva_e2e::make_work_dir;
using torva_e2e::run_in;
using torva_e2e::slurp;
using torva_e2e::source_root;
using torva_e2e::torva_binary;

fs::path cases_dir() { return source_root() / "tests" / "e2e" / "cases"; }

std::vector<std::string> discover_cases() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cases_dir(), ec)) {
        if (entry.is_directory() && fs::exists(entry.path() / "answers.txt")) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first differing line of two texts, with its number, for the failure message.
std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "texts differ only in line endings";
        if (!ha || !hb || la != lb) {
            return "first difference at line " + std::to_string(n) + ":\n  expected: " +
                   (ha ? "\"" + la + "\"" : "<end>") + "\n  actual:   " +
                   (hb ? "\"" + lb + "\"" : "<end>");
        }
    }
}

class E2E : public ::testing::TestWithParam<std::string> {};

TEST_P(E2E, MatchesExpected) {
    const fs::path binary = torva_binary();
    ASSERT_FALSE(binary.empty()) << "TORVA_BINARY must name the built torva";
    const fs::path src = cases_dir() / GetParam();
    const fs::path expected = src / "expected";
    ASSERT_TRUE(fs::is_directory(expected)) << "no expected/ in " << src
                                            << " (run tests/e2e/regen.sh " << GetParam() << ")";

    const fs::path work = make_work_dir("torva_e2e_" + GetParam());
    ASSERT_FALSE(work.empty()) << "cannot create a working directory";
    for (const auto& entry : fs::directory_iterator(src)) {
        if (entry.path().filename() == "expected") continue;
        fs::copy(entry.path(), work / entry.path().filename(), fs::copy_options::recursive);
    }

    const int status = run_in(binary, work);

    std::string want_status = slurp(expected / "status");
    while (!want_status.empty() && std::isspace(static_cast<unsigned char>(want_status.back()))) {
        want_status.pop_back();
    }
    EXPECT_EQ(want_status, std::to_string(status)) << "exit status";

    for (const auto& entry : fs::directory_iterator(expected)) {
        const std::string name = entry.path().filename().string();
        if (name == "status") continue;
        const fs::path produced =
            name == "stdout" ? work / ".stdout" : name == "stderr" ? work / ".stderr" : work / name;
        if (!fs::exists(produced)) {
            ADD_FAILURE() << name << " was not produced";
            continue;
        }
        const std::string want = slurp(entry.path());
        const std::string got = slurp(produced);
        EXPECT_TRUE(want == got) << name << ": " << first_difference(want, got);
    }

    if (!HasFailure()) {
        fs::remove_all(work);
    } else {
        std::cout << "run directory kept: " << work << "\n";
    }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string s = info.param;
    for (char& c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E, ::testing::ValuesIn(discover_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(E2E);

}  // namespace
