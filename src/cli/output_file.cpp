/*
 * Each file goes through one static slot that holds the name of the temporary file, so that a
 * signal handler can find and unlink it. begin_file fills the slot, and commit_file or
 * discard_file has to follow to empty it. There is a single slot, so files are written one after
 * another.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

// The temporary file being written, for the interrupt handler.
char pending_name[4096];
volatile std::sig_atomic_t pending = 0;

void set_pending(const std::string& name) {
    // The flag is down while the name is copied, so a signal in between does not unlink a
    // half-copied name. A name of 4096 bytes or more is not registered.
    pending = 0;
    if (name.size() < sizeof pending_name) {
        std::memcpy(pending_name, name.c_str(), name.size() + 1);
        pending = 1;
    }
}

void on_interrupt(int sig) {
    if (pending) ::unlink(pending_name);
    // With the default action back, raising the signal again ends the process by it.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace

void make_out_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (fs::exists(dir, ec)) throw CliError("--out: \"" + dir + "\" exists and is not a folder");
    fs::create_directories(dir, ec);
    if (ec) throw CliError("--out: cannot create the folder \"" + dir + "\": " + ec.message());
}

std::string out_path(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

std::string begin_file(const std::string& path) {
    const std::string tmp = path + ".partial";
    set_pending(tmp);
    return tmp;
}

void discard_file(const std::string& temporary) {
    ::unlink(temporary.c_str());
    pending = 0;
}

void commit_file(const std::string& temporary, const std::string& path) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because the unlink in discard_file may change errno.
        const int err = errno;
        discard_file(temporary);
        throw CliError("cannot write the file \"" + path + "\": " + reason(err));
    }
    pending = 0;
}

void write_whole_file(const std::string& path, const std::string& text) {
    const std::string tmp = begin_file(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        pending = 0;
        throw CliError("cannot write the file \"" + path + "\": " + reason(err));
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            const int err = w < 0 ? errno : ENOSPC;
            ::close(fd);
            discard_file(tmp);
            throw CliError("cannot write the file \"" + path + "\": " + reason(err));
        }
        // A write may take only part: 4 of 10 bytes leaves 6 for the next turn.
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // close can report a delayed write error, so it is checked before the rename.
    if (::close(fd) != 0) {
        const int err = errno;
        discard_file(tmp);
        throw CliError("cannot write the file \"" + path + "\": " + reason(err));
    }
    commit_file(tmp, path);
}

void install_signal_cleanup() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, on_interrupt);
}

}  // namespace torva::cli
