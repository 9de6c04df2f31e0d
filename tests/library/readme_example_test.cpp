// The README's library example: its text is the README's, and the built
// example prints the numbers of the dialogue's result script for the same
// data and answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "library/library_support.h"

namespace {

using namespace torva_library_test;

TEST(ReadmeExample, IsTheExampleFile) {
    const std::string source = torva_e2e::slurp(examples_dir() / "library_example.cpp");
    std::string block;
    for (const std::string& l : lines_of(source)) block += (l.empty() ? "" : "    " + l) + "\n";
    const std::string readme = torva_e2e::slurp(torva_e2e::source_root() / "README.md");
    EXPECT_NE(readme.find(block), std::string::npos) << "README.md does not show examples/library_example.cpp";
}

TEST(ReadmeExample, PrintsTheDialoguesResultScriptNumbers) {
    const fs::path binary = torva_e2e::torva_binary();
    ASSERT_FALSE(binary.empty()) << "TORVA_BINARY must name the built torva";
    const fs::path work = torva_e2e::make_work_dir("torva_readme_example");
    ASSERT_FALSE(work.empty());
    for (const char* f : {"three_groups.dat", "three_groups_answers.txt"})
        fs::copy(examples_dir() / f, work / f);
    torva_e2e::write_file(work / "none.txt", "");

    ASSERT_EQ(0, torva_e2e::run_in(binary, work, "three_groups_answers.txt"));
    const std::vector<double> script = numbers(work / "three_groups.m");
    ASSERT_EQ(0, torva_e2e::run_in(TORVA_LIBRARY_EXAMPLE, work, "none.txt"));
    std::vector<std::string> out = lines_of(torva_e2e::slurp(work / ".stdout"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(0u, out.front().find("log-likelihood "));
    out.erase(out.begin());

    // 3 proportions, 3 x 4 means, 3 x 4 specific variances, 3 x 4 x 1 loadings.
    ASSERT_EQ(script.size(), 39u);
    ASSERT_EQ(out.size(), script.size());
    for (std::size_t k = 0; k < script.size(); ++k)
        EXPECT_EQ(script[k], std::strtod(out[k].c_str(), nullptr)) << "number " << k + 1;
    fs::remove_all(work);
}

}  // namespace
