/*
 * Collects a run's output files as temporaries inside one locked folder and moves them into place
 * together at commit. Text held whole, a library's own writer and a piecewise stream each get
 * their file from create_temporary; a finished file is recorded in staged_, while one still being
 * written sits in open_temporary_ and open_fd_. The same names are mirrored into a static list
 * that the signal handler unlinks, so code that creates or discards temporaries blocks the signals
 * while both change. Whatever commit has not taken is removed by the destructor.
 */
#include "cli/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

// The temporary files of the run, for the interrupt handler (which may only
// read them): a name is written before the count that covers it grows.
constexpr int kMostPending = 16;
// Fixed storage lets the handler read the names without allocating or locking. An entry holds a
// path of up to 4095 bytes and its terminator.
char pending_names[kMostPending][4096];
volatile std::sig_atomic_t pending_count = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Uses just calls that are allowed in a signal handler. The default action is put back before the
// raise, so the second delivery ends the process and the parent sees a death by that signal.
void on_interrupt(int sig) {
    for (int k = 0; k < pending_count; ++k) ::unlink(pending_names[k]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Holds off the signals that end a run while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kCleanupSignals) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &before_);
    }
    // Puts back the saved mask instead of unblocking the set, so a signal that was already blocked
    // beforehand stays blocked. One that arrived meanwhile is delivered here.
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Rebuilds the handler's list from the temporaries still pending (signals held).
void set_pending(const std::vector<std::string>& paths) {
    // Zero first, so that a handler running during the rewrite would find no names instead of
    // half-copied ones.
    pending_count = 0;
    int k = 0;
    for (const std::string& p : paths) {
        // A path that does not fit is left out of the handler's list alone; discard_all still
        // removes its file, and after a signal the next run's sweep does.
        if (k == kMostPending || p.size() >= sizeof pending_names[0]) continue;
        std::memcpy(pending_names[k], p.c_str(), p.size() + 1);
        ++k;
    }
    pending_count = k;
}

std::string reason(int err) { return std::strerror(err); }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// Random bytes from the system; the clock and process number when it has none.
void random_bytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // GRND_NONBLOCK makes the call fail instead of waiting when the system's pool is not
        // ready; the loop then ends and the rest is filled below.
        const ssize_t r = ::getrandom(out + got, n - got, GRND_NONBLOCK);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return;
    std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(::getpid()) << 32);
    for (std::size_t i = got; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        out[i] = static_cast<unsigned char>(state >> 56);
    }
}

// Two digits a byte, high half first: 0xa3 gives "a3", and 8 bytes give the 16 digits that
// is_temporary_name expects.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    random_bytes(b.data(), bytes);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

constexpr const char* kTemporarySuffix = ".torva-tmp";

// Whether `name` is a temporary of ours: "." NAME "." 16 hex digits ".torva-tmp".
bool is_temporary_name(const std::string& name) {
    const std::size_t suffix = std::strlen(kTemporarySuffix);
    // The shortest match has 1 + 1 + 1 + 16 + 10 = 29 characters, such as
    // ".a.0123456789abcdef.torva-tmp": there hex is 29 - 10 - 16 = 3 and name[2] is the dot before
    // the digits. The length test also keeps the subtractions below from wrapping.
    if (name.size() < 1 + 1 + 1 + 16 + suffix || name[0] != '.') return false;
    if (name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) return false;
    const std::size_t hex = name.size() - suffix - 16;
    if (name[hex - 1] != '.') return false;
    for (std::size_t i = hex; i < hex + 16; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// Removes the temporaries of runs that were killed before they could (the
// folder is locked, so no other run is writing them).
void remove_stale_temporaries(int dir_fd) {
    // closedir closes the descriptor it was given, so it gets a duplicate. dir_fd stays open and,
    // as both share one open file, the flock on it survives.
    const int fd = ::dup(dir_fd);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    ::rewinddir(d);
    // Names are gathered first and unlinked after the scan, so the folder does not change while it
    // is being read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d))
        if (is_temporary_name(e->d_name)) stale.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& s : stale) ::unlinkat(dir_fd, s.c_str(), 0);
}

// Writes size bytes whole to fd: 0, or the error that stopped it.
int write_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes no bytes without an error is reported as a full disk; otherwise the
        // loop could spin forever.
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return 0;
}

int write_all(int fd, const std::string& text) { return write_all(fd, text.data(), text.size()); }

// fsync, then close; the error of either.
int sync_and_close(int fd) {
    int err = 0;
    // EINVAL and EROFS mean that the file does not support syncing, which is not a failed write.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    // The first error wins. EINTR is ignored because Linux has released the descriptor by then;
    // callers must treat fd as closed whatever is returned.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

}  // namespace

std::string out_path(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

// Works a byte at a time from a table built on the first call; table[128], for one, is shifted
// down to 1 in seven steps and becomes 0xEDB88320 in the eighth. The inversions at entry and exit
// cancel between calls, so passing the last result as crc continues it over the next piece. An
// empty piece returns crc unchanged.
std::uint32_t crc32_of(const void* data, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::string crc32_text(std::uint32_t crc) {
    char buf[16];
    // Padding keeps the leading zeros: 0x1f becomes "0000001f".
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

OutputFolder::OutputFolder(const std::string& dir, const std::vector<std::string>& outputs,
                           const std::vector<InputFile>& inputs)
    : dir_(dir), run_id_(random_hex(16)) {
    namespace fs = std::filesystem;
    if (dir.empty()) throw CliError("--out: expected a folder name");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (fs::exists(dir, ec)) throw CliError("--out: " + in_quotes(dir) + " exists and is not a folder");
        fs::create_directories(dir, ec);
        if (ec) throw CliError("--out: cannot create the folder " + in_quotes(dir) + ": " + ec.message());
    }
    // This descriptor carries the lock until it is closed, and the opens, renames and removals
    // below go through it, so they stay in this folder even if its path is renamed.
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw CliError("--out: cannot open the folder " + in_quotes(dir) + ": " + reason(errno));
    // One run at a time writes a folder. A file system without locks
    // (EOPNOTSUPP, ENOLCK) goes on unlocked.
    if (::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(dir_fd_);
        dir_fd_ = -1;
        throw CliError("--out: the folder " + in_quotes(dir) +
                       " is being written by another torva run; wait for it to end or choose another --out");
    }
    remove_stale_temporaries(dir_fd_);

    for (const std::string& name : outputs) {
        struct stat out {};
        // Links are followed here, so an output name that is a link to an input is caught by the
        // device and inode test, as a hard link is. An output that does not exist yet has nothing
        // to clash with.
        if (::fstatat(dir_fd_, name.c_str(), &out, 0) != 0) continue;
        if (S_ISDIR(out.st_mode)) throw CliError("cannot write the file " + in_quotes(path(name)) + ": " + reason(EISDIR));
        for (const InputFile& in : inputs) {
            struct stat st {};
            if (in.path.empty() || ::stat(in.path.c_str(), &st) != 0) continue;
            if (st.st_dev == out.st_dev && st.st_ino == out.st_ino)
                throw CliError("cannot write the file " + in_quotes(path(name)) + ": it is " + in.role + " " +
                               in_quotes(in.path) + " (choose another --out)");
        }
    }
    // A folder in which nothing can be created is found now, not after the fit.
    int fd = -1;
    const std::string probe = create_temporary("probe", fd);
    ::close(fd);
    ::unlinkat(dir_fd_, probe.c_str(), 0);
    {
        SignalsHeld held;
        // create_temporary listed the probe for the handler; it is gone now and nothing else is
        // staged.
        set_pending({});
    }
}

// After a successful commit staged_ is empty and nothing is removed. The folder is closed last, so
// the lock covers the removal too.
OutputFolder::~OutputFolder() {
    discard_all();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::string OutputFolder::create_temporary(const std::string& name, int& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string tmp = "." + name + "." + random_hex(8) + kTemporarySuffix;
        // Held from before the file exists until its name is listed, so no signal can fall between
        // the two and leave it behind.
        SignalsHeld held;
        // Opened for reading as well, since staged_bytes reads the file back through this
        // descriptor when there is no memory file.
        fd = ::openat(dir_fd_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::vector<std::string> paths;
            // The list is rebuilt whole: finished files, the one being written, and the new one,
            // which the caller has not recorded yet.
            for (const Staged& s : staged_) paths.push_back(path(s.temporary));
            if (!open_temporary_.empty()) paths.push_back(path(open_temporary_));
            paths.push_back(path(tmp));
            set_pending(paths);
            return tmp;
        }
        // A taken name gets a fresh random one on the next attempt; any other error would come
        // back, so it ends the loop.
        if (errno != EEXIST) {
            const int err = errno;
            if (name == "probe")
                throw CliError("--out: cannot create files in the folder " + in_quotes(dir_) + ": " + reason(err));
            throw CliError("cannot write the file " + in_quotes(path(name)) + ": " + reason(err));
        }
    }
    throw CliError("cannot write the file " + in_quotes(path(name)) + ": no free temporary name");
}

// Safe to repeat: descriptors go back to -1 and names are cleared. The handler's list is emptied
// after the files are gone, under the same hold.
void OutputFolder::discard_all() {
    SignalsHeld held;
    if (memory_fd_ >= 0) ::close(memory_fd_);
    memory_fd_ = -1;
    if (open_fd_ >= 0) ::close(open_fd_);
    open_fd_ = -1;
    if (!open_temporary_.empty()) ::unlinkat(dir_fd_, open_temporary_.c_str(), 0);
    open_temporary_.clear();
    for (const Staged& s : staged_) ::unlinkat(dir_fd_, s.temporary.c_str(), 0);
    staged_.clear();
    set_pending({});
}

FileDigest OutputFolder::stage(const std::string& name, const std::string& text) {
    int fd = -1;
    const std::string tmp = create_temporary(name, fd);
    // Recorded before the write, so that a failure below leaves the file where discard_all finds
    // it.
    staged_.push_back({name, tmp});
    if (const int err = write_all(fd, text)) {
        ::close(fd);
        throw CliError("cannot write the file " + in_quotes(path(name)) + ": " + reason(err));
    }
    if (const int err = sync_and_close(fd))
        throw CliError("cannot write the file " + in_quotes(path(name)) + ": " + reason(err));
    return FileDigest{name, text.size(), crc32_of(text.data(), text.size())};
}

void OutputFolder::begin_staged(const std::string& name) {
    int fd = -1;
    open_temporary_ = create_temporary(name, fd);
    open_fd_ = fd;
    open_name_ = name;
    // The writer writes into memory, reached by /proc/self/fd: no name in
    // the folder is followed, and every write to the folder is then this
    // program's own, checked.
    memory_fd_ = ::memfd_create("torva-staged", MFD_CLOEXEC);
    if (memory_fd_ >= 0) {
        struct stat a {}, b {};
        const std::string self = "/proc/self/fd/" + std::to_string(memory_fd_);
        // Checks that the /proc name really leads to the memory file; if not, the writer is given
        // the temporary's own name instead.
        if (::stat(self.c_str(), &a) != 0 || ::fstat(memory_fd_, &b) != 0 || a.st_ino != b.st_ino) {
            ::close(memory_fd_);
            memory_fd_ = -1;
        }
    }
}

std::string OutputFolder::staged_path() const {
    // Without /proc or memfd: the temporary's own (exclusively made) name.
    if (memory_fd_ < 0) return path(open_temporary_);
    return "/proc/self/fd/" + std::to_string(memory_fd_);
}

std::string OutputFolder::staged_bytes() {
    const int from = memory_fd_ >= 0 ? memory_fd_ : open_fd_;
    std::string bytes;
    struct stat st {};
    if (::fstat(from, &st) != 0) fail_staged(reason(errno));
    if (memory_fd_ < 0) {
        // The writer wrote the temporary by its name: it must still be this file.
        struct stat named {};
        if (::fstatat(dir_fd_, open_temporary_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != st.st_ino || named.st_dev != st.st_dev)
            fail_staged("its temporary file was replaced while it was written");
    }
    // pread takes its own offset, so the descriptor's position does not matter. If the file ends
    // before the size fstat gave, the string is cut to what was read and the caller's check judges
    // it.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(from, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail_staged(reason(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

std::string OutputFolder::incomplete_reason() const {
    struct statvfs vfs {};
    // Needs open_fd_ still open; finish_staged evaluates this before fail_staged closes it.
    if (open_fd_ >= 0 && ::fstatvfs(open_fd_, &vfs) == 0 && vfs.f_bavail == 0) return reason(ENOSPC);
    return "a write failed and the file is incomplete";
}

// Drops just the file being written; those already in staged_ stay until commit or discard_all. A
// descriptor its caller has closed must be -1 by now, or it would be closed twice.
void OutputFolder::fail_staged(const std::string& why) {
    const std::string name = open_name_;
    {
        SignalsHeld held;
        if (memory_fd_ >= 0) ::close(memory_fd_);
        memory_fd_ = -1;
        if (open_fd_ >= 0) ::close(open_fd_);
        open_fd_ = -1;
        ::unlinkat(dir_fd_, open_temporary_.c_str(), 0);
        open_temporary_.clear();
    }
    throw CliError("cannot write the file " + in_quotes(path(name)) + ": " + why);
}

FileDigest OutputFolder::close_staged(const std::string& bytes) {
    // With a memory file the temporary is still empty and gets its bytes here. Without one the
    // writer has already filled it, and only the sync remains.
    if (memory_fd_ >= 0) {
        ::close(memory_fd_);
        memory_fd_ = -1;
        if (const int err = write_all(open_fd_, bytes)) fail_staged(reason(err));
    }
    const int err = sync_and_close(open_fd_);
    open_fd_ = -1;
    if (err) fail_staged(reason(err));
    // The name moves from open to staged without touching the handler's list, which has held it
    // since create_temporary.
    staged_.push_back({open_name_, open_temporary_});
    open_temporary_.clear();
    return FileDigest{open_name_, bytes.size(), crc32_of(bytes.data(), bytes.size())};
}

void OutputFolder::begin_stream(const std::string& name) {
    int fd = -1;
    open_temporary_ = create_temporary(name, fd);
    open_fd_ = fd;
    open_name_ = name;
    stream_size_ = 0;
    // Zero is the starting value with which crc32_of begins a new checksum.
    stream_crc_ = 0;
}

void OutputFolder::stream_bytes(const char* data, std::size_t size) {
    if (const int err = write_all(open_fd_, data, size)) fail_staged(reason(err));
    stream_size_ += size;
    // Chains the checksum, so pieces "ab" and "c" give the same result as "abc" in one call.
    stream_crc_ = crc32_of(data, size, stream_crc_);
}

FileDigest OutputFolder::finish_stream() {
    const int err = sync_and_close(open_fd_);
    open_fd_ = -1;
    if (err) fail_staged(reason(err));
    staged_.push_back({open_name_, open_temporary_});
    open_temporary_.clear();
    return FileDigest{open_name_, stream_size_, stream_crc_};
}

void OutputFolder::stage_removal(const std::string& name) { removals_.push_back(name); }

// With a.csv and results.json staged and `last` "results.json", a.csv is renamed first, then the
// staged removals are done, then results.json is renamed. The last file therefore appears only
// once the others are in place.
void OutputFolder::commit(const std::string& last) {
    int failed = 0;
    std::string failed_name;
    {
        SignalsHeld held;
        const auto put = [&](const Staged& s) {
            // After one failure the remaining renames are skipped, and the first error is the one
            // reported.
            if (failed) return;
            if (::renameat(dir_fd_, s.temporary.c_str(), dir_fd_, s.name.c_str()) != 0) {
                failed = errno;
                failed_name = s.name;
            }
        };
        for (const Staged& s : staged_)
            if (s.name != last) put(s);
        if (!failed)
            for (const std::string& r : removals_) ::unlinkat(dir_fd_, r.c_str(), 0);
        for (const Staged& s : staged_)
            if (s.name == last) put(s);
        if (!failed) {
            ::fsync(dir_fd_);
            // Keeps the destructor from treating the renamed files as leftovers. The folder sync
            // before it asks for the renames themselves to reach the disk.
            staged_.clear();  // all in place
        }
        removals_.clear();
    }
    if (failed) {
        // Runs after the hold above has ended, as discard_all takes its own; failed was saved
        // earlier, so its calls cannot disturb the message.
        discard_all();
        throw CliError("cannot write the file " + in_quotes(path(failed_name)) + ": " + reason(failed));
    }
    SignalsHeld held;
    set_pending({});
}

void install_signal_cleanup() {
    // Until a temporary is listed the handler has nothing to unlink and just ends the process.
    for (const int sig : kCleanupSignals) std::signal(sig, on_interrupt);
}

}  // namespace torva::cli
