// Helpers shared by the end-to-end tests: where the built binary and the
// source tree are, a fresh working directory, reading a file whole, and one
// run of the binary in a directory with a file of answers as standard input.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/text_lines.h"

namespace torva_e2e {

namespace fs = std::filesystem;

// The project root: TORVA_SOURCE, or the directory three levels above this file.
inline fs::path source_root() {
    if (const char* env = std::getenv("TORVA_SOURCE"); env && *env) return env;
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The binary under test (TORVA_BINARY, made absolute), or an empty path when unset.
inline fs::path torva_binary() {
    const char* bin = std::getenv("TORVA_BINARY");
    if (!bin || !*bin) return {};
    return fs::absolute(bin);
}

inline std::string slurp(const fs::path& p) { return torva::testing::read_file(p); }

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A new empty directory under the system's temporary directory; empty path on failure.
inline fs::path make_work_dir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts `binary` with the arguments `args` in `dir`, with the file `answers`
// (relative to `dir`, or absolute) as standard input, standard output into
// dir/.stdout and standard error into dir/.stderr, with the variables of `env`
// set for the run. Returns the process id (the child ends with 126 when the
// files could not be set up, 127 when the binary could not be started).
// The run uses one OpenMP thread unless OMP_NUM_THREADS is set (in the
// test's environment or in `env`): the test runner starts many runs at once,
// and a full thread team per run oversubscribes the machine so badly that the
// runs crawl. The thread count does not change the results; the analyses
// tests check that separately.
inline pid_t start_in(const fs::path& binary, const fs::path& dir,
                      const std::string& answers = "answers.txt", const EnvList& env = {},
                      const std::vector<std::string>& args = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("OMP_NUM_THREADS", "1", 0);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open(answers.c_str(), O_RDONLY);
        const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Exit status of a started run, 128 + signal number for a run a signal ended.
inline int wait_for(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// One run as start_in starts it; its exit status (128 + signal number when a
// signal ended it).
inline int run_in(const fs::path& binary, const fs::path& dir,
                  const std::string& answers = "answers.txt", const EnvList& env = {},
                  const std::vector<std::string>& args = {}) {
    return wait_for(start_in(binary, dir, answers, env, args));
}

}  // namespace torva_e2e
