// Runs the built binary with arguments in a directory, standard input from
// /dev/null (or a file of answers), standard output and standard error into
// dir/.stdout and dir/.stderr; returns the exit status (128 + signal number
// for a run a signal ended).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace torva_cli_test {

namespace fs = std::filesystem;

inline int run_cli(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    const fs::path binary = torva_e2e::torva_binary();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("OMP_NUM_THREADS", "1", 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return torva_e2e::wait_for(pid);
}

}  // namespace torva_cli_test
