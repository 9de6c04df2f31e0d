// Runs the built binary with arguments in a directory, standard input from
// /dev/null (or a file of answers), standard output and standard error into
// dir/.stdout and dir/.stderr; returns the exit status (128 + signal number
// for a run a signal ended).
#pragma once

#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace torva_cli_test {

namespace fs = std::filesystem;

inline int run_cli(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    return torva_e2e::run_in(torva_e2e::torva_binary(), dir, input, {}, args);
}

}  // namespace torva_cli_test
