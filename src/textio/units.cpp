#include "textio/units.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace torva::units {

// The lines of one thread's Redirect: the handler and, per unit, the start
// of a line not yet ended.
struct Redirect::Lines {
    LineHandler handler;
    std::string partial[100];
};

namespace {

thread_local Redirect::Lines* t_redirect = nullptr;

// Hands the whole lines of `text` (and, with `newline`, the line it ends) to
// the thread's handler.
void redirect_append(Redirect::Lines& r, int unit, std::string_view text, bool newline) {
    std::string& part = r.partial[unit];
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos) break;
        part.append(text.substr(from, nl - from));
        if (r.handler) r.handler(unit, part);
        part.clear();
        from = nl + 1;
    }
    part.append(text.substr(from));
    if (newline) {
        if (r.handler) r.handler(unit, part);
        part.clear();
    }
}

// Every unit has a buffer that only the thread writing the units changes, and
// only with the interrupting signals held, so that a signal handler can read
// it at any moment. `committed` is the length of the whole lines at its start:
// it is raised only after a whole line has been copied in, so what a handler
// writes ends with a line end. `sent` is how much of the start has already
// been handed to the system; it is raised after every write(2), so a handler
// never writes the same bytes twice. The bytes between `committed` and `len`
// are the start of a line not yet ended (text written with put_text); they go
// out with the rest of their line.
constexpr std::size_t kCapacity = std::size_t{1} << 16;
constexpr int kUnits = 100;  // unit numbers 0..99
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

enum class Mode {
    stream,   // whole lines handed on as the buffer fills
    block,    // everything at the close, in one write under an exclusive lock
    replace,  // a file beside the target, renamed over it at the close
};

struct Unit {
    std::atomic<int> fd{-1};  // -1 while not connected to a file
    bool owns_fd = false;
    bool regular = false;  // fd is a regular file: a write never waits for a reader
    bool failed = false;   // a write failed: later lines are dropped
    Mode mode = Mode::stream;
    std::ostream* sink = nullptr;  // tests: the unit writes here instead
    char* buf = nullptr;
    std::size_t cap = 0;
    std::size_t len = 0;
    std::atomic<std::size_t> committed{0};
    std::atomic<std::size_t> sent{0};
    std::string name;         // the file as messages name it
    std::string final_path;   // replace: the file the one written becomes
    std::string temp_path;    // replace: the file written
};

Unit g_units[kUnits];

#ifndef TORVA_HOST_SIGNALS
pid_t g_main_tid = 0;
pthread_t g_main_thread;
#endif

// Set while the thread writing the units is inside write(2): a handler then
// leaves the signal in g_pending for that thread, which ends the run as soon
// as the call returns (a wake-up alarm makes sure a blocked call returns).
volatile std::sig_atomic_t g_in_write = 0;
volatile std::sig_atomic_t g_pending = 0;
volatile std::sig_atomic_t g_exit_status = 0;

Unit& slot(int unit) {
    if (unit < 0 || unit >= kUnits) throw std::out_of_range("no output unit " + std::to_string(unit));
    return g_units[unit];
}

#ifndef TORVA_HOST_SIGNALS
bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == g_main_tid; }
#endif

void add_interrupts(sigset_t& set) {
    for (int sig : kInterrupts) sigaddset(&set, sig);
}

// Blocks the interrupting signals for its lifetime: the short changes of a
// unit's buffer, counters or file must not be seen half-made by the handler.
// Never held across a write or an open that can wait.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        add_interrupts(set);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

void ensure_buffer(Unit& u) {
    if (u.buf) return;
    char* p = static_cast<char*>(std::malloc(kCapacity));
    if (!p) throw std::bad_alloc();
    SignalsHeld held;
    u.buf = p;
    u.cap = kCapacity;
}

// Room for at least `need` bytes (a long line, or a block that is written whole).
void grow(Unit& u, std::size_t need) {
    std::size_t cap = u.cap * 2;
    if (cap < need) cap = need;
    SignalsHeld held;
    char* p = static_cast<char*>(std::realloc(u.buf, cap));
    if (!p) throw std::bad_alloc();
    u.buf = p;
    u.cap = cap;
}

// ---- the handler's side: async-signal-safe calls only -------------------

// A build for a host process that keeps its own signals (the R package,
// TORVA_HOST_SIGNALS) installs no handler and never ends the process: no
// signal is ever pending there.
#ifndef TORVA_HOST_SIGNALS

void write_raw(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

extern "C" void on_exit_alarm(int) { ::_exit(g_exit_status); }

// Writes every unit's whole lines not yet handed on and ends the process with
// 128 + sig. The regular files first: their writes never wait. Then the
// console, pipes and the locked blocks, under an alarm that ends the process
// if a reader does not take the lines within a second.
[[noreturn]] void finish(int sig) {
    sigset_t set;
    sigemptyset(&set);
    add_interrupts(set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_exit_status = 128 + sig;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            sa.sa_handler = on_exit_alarm;
            sigaction(SIGALRM, &sa, nullptr);
            sigemptyset(&set);
            sigaddset(&set, SIGALRM);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ::alarm(1);
        }
        for (Unit& u : g_units) {
            const int fd = u.fd.load(std::memory_order_acquire);
            if (fd < 0 || u.sink || u.failed) continue;
            const bool waits = !u.regular || u.mode == Mode::block;
            if (waits != (pass == 1)) continue;
            const std::size_t from = u.sent.load(std::memory_order_acquire);
            const std::size_t to = u.committed.load(std::memory_order_acquire);
            if (to > from) {
                if (u.mode == Mode::block) ::flock(fd, LOCK_EX);
                write_raw(fd, u.buf + from, to - from);
            }
            if (u.mode == Mode::replace) ::rename(u.temp_path.c_str(), u.final_path.c_str());
        }
    }
    ::_exit(128 + sig);
}

extern "C" void on_interrupt(int sig) {
    // A signal taken by another thread is passed on to the thread that
    // writes the units, which may be holding the signals.
    if (!on_main_thread()) {
        pthread_kill(g_main_thread, sig);
        return;
    }
    if (g_in_write) {
        if (g_pending == 0) g_pending = sig;
        ::alarm(1);
        return;
    }
    finish(sig);
}

// Only interrupts a write(2) that waits, so that a pending signal is acted on.
extern "C" void on_wake_alarm(int) {
    if (!on_main_thread()) pthread_kill(g_main_thread, SIGALRM);
}
#endif

// ---- the writing thread's side ------------------------------------------

std::string reason(int err) { return std::strerror(err); }

// A write that failed: the unit takes no more lines. Standard error has no one
// to tell, so only the other units throw.
void fail(Unit& u, int err) {
    {
        SignalsHeld held;
        u.failed = true;
    }
    if (&u == &g_units[kStderr]) return;
    throw FileError("cannot write to " + u.name + ": " + reason(err));
}

void check_pending() {
#ifndef TORVA_HOST_SIGNALS
    if (g_pending != 0) finish(g_pending);
#endif
}

// Hands buf[sent, upto) to the system, raising `sent` after every write.
void send(Unit& u, std::size_t upto) {
    const int fd = u.fd.load(std::memory_order_relaxed);
    while (u.sent.load(std::memory_order_relaxed) < upto) {
        const std::size_t from = u.sent.load(std::memory_order_relaxed);
        g_in_write = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        check_pending();
        const ssize_t w = ::write(fd, u.buf + from, upto - from);
        const int err = errno;
        if (w > 0) u.sent.store(from + static_cast<std::size_t>(w), std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_in_write = 0;
        check_pending();
        if (w < 0 && err == EINTR) continue;
        if (w <= 0) {
            fail(u, w < 0 ? err : EIO);
            return;
        }
    }
}

// Hands over the whole lines (all of the buffer when `everything`) and moves
// what is left to the front.
void drain(Unit& u, bool everything) {
    const std::size_t upto = everything ? u.len : u.committed.load(std::memory_order_relaxed);
    if (u.sink) {
        const std::size_t from = u.sent.load(std::memory_order_relaxed);
        u.sink->write(u.buf + from, static_cast<std::streamsize>(upto - from));
        u.sink->flush();
        u.sent.store(upto, std::memory_order_relaxed);
    } else if (u.failed || u.fd.load(std::memory_order_relaxed) < 0) {
        u.sent.store(upto, std::memory_order_relaxed);
    } else {
        send(u, upto);
    }
    SignalsHeld held;
    const std::size_t n = u.sent.load(std::memory_order_relaxed);
    if (n < u.len) std::memmove(u.buf, u.buf + n, u.len - n);
    u.len -= n;
    const std::size_t c = u.committed.load(std::memory_order_relaxed);
    u.committed.store(c > n ? c - n : 0, std::memory_order_relaxed);
    u.sent.store(0, std::memory_order_relaxed);
}

void flush_unit(Unit& u) {
    if (u.len == 0) return;
    if (u.mode == Mode::block && !u.sink) return;  // a block goes out whole at the close
    drain(u, true);
}

void take_lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) check_pending();
}

// Writes what is left, closes the unit's file (a side file renamed into
// place) and leaves the unit free; a test sink stays attached and goes on
// receiving what the unit writes. Throws FileError once the unit is free.
void disconnect(Unit& u) {
    std::optional<FileError> error;
    if (u.len > 0) {
        try {
            if (u.mode == Mode::block && !u.sink && !u.failed && u.fd.load() >= 0) take_lock(u.fd.load());
            drain(u, true);
        } catch (const FileError& e) {
            error = e;
        }
    }
    SignalsHeld held;
    const int fd = u.fd.exchange(-1);
    if (u.owns_fd && fd >= 0 && ::close(fd) != 0 && !u.failed && !error) {
        error = FileError("cannot close " + u.name + ": " + reason(errno));
    }
    if (u.mode == Mode::replace && !u.temp_path.empty()) {
        if (u.failed || error) {
            ::unlink(u.temp_path.c_str());
        } else if (::rename(u.temp_path.c_str(), u.final_path.c_str()) != 0) {
            error = FileError("cannot write to " + u.name + ": " + reason(errno));
            ::unlink(u.temp_path.c_str());
        }
    }
    u.owns_fd = false;
    u.regular = false;
    u.failed = false;
    u.mode = Mode::stream;
    u.len = 0;
    u.committed.store(0, std::memory_order_relaxed);
    u.sent.store(0, std::memory_order_relaxed);
    u.name.clear();
    u.final_path.clear();
    u.temp_path.clear();
    if (error) throw *error;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

void connect(Unit& u, int fd, bool owns, std::string name, Mode mode) {
    struct stat sb;
    const bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    SignalsHeld held;
    u.owns_fd = owns;
    u.regular = regular;
    u.mode = mode;
    u.failed = false;
    u.name = std::move(name);
    u.fd.store(fd, std::memory_order_release);
}

[[noreturn]] void cannot_open(const std::string& path, int err) {
    throw FileError("cannot open " + path + " for writing: " + reason(err));
}

void open_with(int unit, const std::string& path, int flags, Mode mode) {
    Unit& u = slot(unit);
    disconnect(u);
    ensure_buffer(u);
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) cannot_open(path, errno);
    connect(u, fd, true, quoted(path), mode);
}

Unit& unit_for_write(int unit) {
    Unit& u = slot(unit);
    if (u.sink || u.fd.load(std::memory_order_relaxed) >= 0) return u;
    if (unit == kStderr || unit == kConsole) {
        ensure_buffer(u);
        connect(u, unit == kStderr ? 2 : 1, false, unit == kStderr ? "standard error" : "standard output",
                Mode::stream);
        return u;
    }
    open_replacing(unit, "fort." + std::to_string(unit));
    return u;
}

// Appends `text` and, with `newline`, a line end. A line that does not fit
// in what is left of the buffer first sends the whole lines on (a block unit
// keeps them); one longer than the buffer makes it larger.
void append(int unit, std::string_view text, bool newline) {
    if (t_redirect) {
        slot(unit);
        redirect_append(*t_redirect, unit, text, newline);
        return;
    }
    Unit& u = unit_for_write(unit);
    if (u.failed) return;
    const std::size_t need = text.size() + (newline ? 1 : 0);
    if (u.len + need > u.cap) {
        if (u.mode != Mode::block || u.sink) drain(u, false);
        if (u.len + need > u.cap) grow(u, u.len + need);
    }
    const std::size_t start = u.len;
    if (!text.empty()) std::memcpy(u.buf + u.len, text.data(), text.size());
    u.len += text.size();
    if (newline) u.buf[u.len++] = '\n';
    // Commit up to the last line end now in the buffer.
    std::size_t end = u.len;
    while (end > start && u.buf[end - 1] != '\n') --end;
    if (end > start) {
        std::atomic_signal_fence(std::memory_order_release);
        u.committed.store(end, std::memory_order_release);
    }
    if (unit == kStderr) flush_unit(u);
}

template <class F>
void for_every_unit(F step) {
    std::optional<FileError> first;
    for (Unit& u : g_units) {
        try {
            step(u);
        } catch (const FileError& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

}  // namespace

void open_new(int unit, const std::string& path) {
    if (t_redirect) return;
    open_with(unit, path, O_CREAT | O_TRUNC, Mode::stream);
}
void open_append(int unit, const std::string& path) {
    if (t_redirect) return;
    open_with(unit, path, O_CREAT | O_APPEND, Mode::block);
}

void adopt(int unit, int fd, const std::string& name) {
    if (t_redirect) {
        ::close(fd);
        return;
    }
    Unit& u = slot(unit);
    try {
        disconnect(u);
        ensure_buffer(u);
    } catch (...) {
        ::close(fd);
        throw;
    }
    connect(u, fd, true, quoted(name), Mode::stream);
}

void open_replacing(int unit, const std::string& path) {
    if (t_redirect) return;
    Unit& u = slot(unit);
    disconnect(u);
    ensure_buffer(u);
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) cannot_open(path, EISDIR);
    // The new file sits in the target's folder, so that the rename replaces
    // the target in one step.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string stem = folder + "." + base + "." + std::to_string(::getpid()) + ".";
    int fd = -1;
    std::string temp;
    for (int k = 0; fd < 0; ++k) {
        temp = stem + std::to_string(k);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || k > 100)) cannot_open(path, errno);
    }
    {
        SignalsHeld held;
        u.final_path = path;
        u.temp_path = temp;
    }
    connect(u, fd, true, quoted(path), Mode::replace);
}

void close(int unit) {
    if (t_redirect) return;
    disconnect(slot(unit));
}

bool is_open(int unit) {
    const Unit& u = slot(unit);
    if (t_redirect) return true;
    return u.sink || u.fd.load(std::memory_order_relaxed) >= 0;
}

void attach(int unit, std::ostream* sink) {
    Unit& u = slot(unit);
    disconnect(u);
    u.sink = nullptr;
    if (sink) {
        ensure_buffer(u);
        u.sink = sink;
    }
}

void put_text(int unit, std::string_view text) { append(unit, text, false); }

void put(int unit, std::string_view line) { append(unit, line, true); }

void put(int unit, const Record& record) { append(unit, record.str(), true); }

void flush(int unit) {
    if (t_redirect) return;
    flush_unit(slot(unit));
}

void flush_all() {
    if (t_redirect) return;
    for_every_unit([](Unit& u) { flush_unit(u); });
}

void close_all() {
    if (t_redirect) return;
    for_every_unit([](Unit& u) { disconnect(u); });
}

Redirect::Redirect(LineHandler lines) : lines_(new Lines), previous_(t_redirect) {
    lines_->handler = std::move(lines);
    t_redirect = lines_;
}

Redirect::~Redirect() {
    t_redirect = previous_;
    for (int unit = 0; unit < kUnits; ++unit) {
        const std::string& part = lines_->partial[unit];
        if (part.empty() || !lines_->handler) continue;
        try {
            lines_->handler(unit, part);
        } catch (...) {
            // A handler that fails on the last unended line loses only that line.
        }
    }
    delete lines_;
}

#ifndef TORVA_HOST_SIGNALS
void install_interrupt_handlers() {
    g_main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    g_main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    add_interrupts(sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a write that waits returns, and the signal is acted on
    for (int sig : kInterrupts) sigaction(sig, &sa, nullptr);
    struct sigaction wake {};
    wake.sa_handler = on_wake_alarm;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    sigaction(SIGALRM, &wake, nullptr);
}
#endif

}  // namespace torva::units
