// Runs the built binary with arguments in a directory, standard input from
// /dev/null (or a file of answers), standard output and standard error into
// dir/.stdout and dir/.stderr; returns the exit status (128 + signal number
// for a run a signal ended).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace torva_cli_test {

namespace fs = std::filesystem;

inline int run_cli(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    return torva_e2e::run_in(torva_e2e::torva_binary(), dir, input, {}, args);
}

// A test of the built binary in a work folder of its own (named after
// `prefix`), removed after a test that passed; skipped without the binary.
class CliFolderTest : public ::testing::Test {
protected:
    explicit CliFolderTest(const char* prefix) : prefix_(prefix) {}
    void SetUp() override {
        if (torva_e2e::torva_binary().empty()) GTEST_SKIP() << "TORVA_BINARY is not set";
        dir_ = torva_e2e::make_work_dir(prefix_);
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }
    int run(const std::vector<std::string>& args) { return run_cli(dir_, args); }
    std::string out() const { return torva_e2e::slurp(dir_ / ".stdout"); }
    std::string err() const { return torva_e2e::slurp(dir_ / ".stderr"); }
    fs::path dir_;

private:
    const char* prefix_;
};

}  // namespace torva_cli_test
