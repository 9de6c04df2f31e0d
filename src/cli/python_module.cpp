/*
 * Starts the interpreter with posix_spawn, its input from /dev/null and its two output streams on
 * pipes, and gathers both into strings until the child closes them. Then it reaps the child and
 * turns the wait status into one number. A failure inside the module is returned in ModuleRun, not
 * thrown; CliError is for a run that could not start.
 */
#include "cli/python_module.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

constexpr const char* kInterpreter = "/usr/bin/python3";

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    // -1 stands for nothing to close, so an early reset and the destructor can both run.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The environment of the interpreter: PYTHONPATH, a fixed PATH, and the
// caller's HOME, TMPDIR and locale (where Dask keeps its configuration and
// temporaries, and how text is read); no other variable is passed on.
std::vector<std::string> module_environment(const std::string& package) {
    std::vector<std::string> env = {"PYTHONPATH=" + package, "PATH=/usr/bin:/bin", "PYTHONNOUSERSITE=1"};
    // A variable the caller has not set is left out, not passed as empty.
    for (const char* name : {"HOME", "TMPDIR", "LANG", "LC_ALL"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

}  // namespace

std::string python_package_dir() {
#if defined(TORVA_PYTHON_BUILD_DIR) && defined(TORVA_INSTALLED_BINARY)
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Running from the installed path selects the installed package; any other path, or an
    // unreadable link, selects the build tree's.
    if (!ec && self == fs::path(TORVA_INSTALLED_BINARY)) return TORVA_PYTHON_INSTALLED_DIR;
    return TORVA_PYTHON_BUILD_DIR;
#else
    return "";
#endif
}

ModuleRun run_python_module(const std::string& module, const std::vector<std::string>& args) {
    const std::string package = python_package_dir();
    if (package.empty())
        throw CliError("--scheduler: this torva was built without its Python package, which runs the fits on Dask");
    std::vector<std::string> argv_text = {kInterpreter, "-P", "-s", "-m", module};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers lead into argv_text, which must not change or go away before the spawn;
    // env_text below is used the same way.
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = module_environment(package);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw CliError(std::string("cannot start ") + kInterpreter + ": " + std::strerror(errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw CliError(std::string("cannot start ") + kInterpreter + ": " + std::strerror(errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipes are close-on-exec, but dup2 clears that flag on the copies, so the child keeps
    // descriptors 1 and 2 and none of the pipe's others.
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kInterpreter, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw CliError(std::string("cannot start ") + kInterpreter + ": " + std::strerror(rc));
    // The parent's write ends must be closed, or the reads below would never see the end of the
    // streams.
    out_w.reset();
    err_w.reset();

    ModuleRun run;
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char buf[65536];
    // Both pipes are served together: reading one to its end first could block forever while the
    // child waits on the other, full one.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so a finished stream drops out while the other
                // goes on; out_r and err_r still close the real ones.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : 1;
    return run;
}

}  // namespace torva::cli
