#include "textio/units.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Every unit has a buffer of fixed capacity, obtained once and never moved or
// freed, so that a signal handler can read it at any moment. `committed` is
// the length of the whole lines at its start: it is raised only after a whole
// line has been copied in, so what a handler writes ends with a line end. The
// bytes between `committed` and `len` are the start of a line not yet ended
// (text written with put_text); they go out with the rest of their line.
constexpr std::size_t kCapacity = std::size_t{1} << 16;
constexpr int kUnits = 100;  // unit numbers 0..99

struct Unit {
    std::atomic<int> fd{-1};  // -1 while not connected to a file
    bool owns_fd = false;
    std::ostream* sink = nullptr;  // tests: the unit writes here instead
    char* buf = nullptr;
    std::size_t len = 0;
    std::atomic<std::size_t> committed{0};
};

Unit g_units[kUnits];

pid_t g_main_tid = 0;
pthread_t g_main_thread;

Unit& slot(int unit) {
    if (unit < 0 || unit >= kUnits) throw std::out_of_range("no output unit " + std::to_string(unit));
    return g_units[unit];
}

void ensure_buffer(Unit& u) {
    if (u.buf) return;
    u.buf = static_cast<char*>(std::malloc(kCapacity));
    if (!u.buf) throw std::bad_alloc();
}

// Blocks the interrupting signals for its lifetime: the rare operations that
// hand a buffer to the system, or change which file a unit writes to, must
// not be cut in two by the handler, which would write the same lines again.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Async-signal-safe: write(2) only.
void write_all(int fd, const char* p, std::size_t n) {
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

void emit(Unit& u, const char* p, std::size_t n) {
    if (n == 0) return;
    if (u.sink) {
        u.sink->write(p, static_cast<std::streamsize>(n));
        u.sink->flush();
    } else {
        const int fd = u.fd.load(std::memory_order_relaxed);
        if (fd >= 0) write_all(fd, p, n);
    }
}

// Hands over the whole lines (all of the buffer when `everything`); an
// unfinished line moves to the front. Call with the signals held.
void drain(Unit& u, bool everything) {
    const std::size_t n = everything ? u.len : u.committed.load(std::memory_order_relaxed);
    emit(u, u.buf, n);
    if (n < u.len) std::memmove(u.buf, u.buf + n, u.len - n);
    u.len -= n;
    u.committed.store(0, std::memory_order_relaxed);
}

void flush_unit(Unit& u) {
    if (u.len == 0) return;
    SignalsHeld held;
    drain(u, true);
}

// Flushes and closes the unit's file; a test sink stays attached and goes on
// receiving what the unit writes.
void disconnect(Unit& u) {
    flush_unit(u);
    SignalsHeld held;
    const int fd = u.fd.exchange(-1);
    if (u.owns_fd && fd >= 0) ::close(fd);
    u.owns_fd = false;
    u.len = 0;
    u.committed.store(0, std::memory_order_relaxed);
}

void open_with(int unit, const std::string& path, int flags) {
    Unit& u = slot(unit);
    disconnect(u);
    ensure_buffer(u);
    SignalsHeld held;
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw FileError("cannot open " + path + " for writing: " + std::strerror(errno));
    }
    u.owns_fd = true;
    u.fd.store(fd);
}

Unit& unit_for_write(int unit) {
    Unit& u = slot(unit);
    if (u.sink || u.fd.load(std::memory_order_relaxed) >= 0) return u;
    if (unit == kStderr || unit == kConsole) {
        ensure_buffer(u);
        u.fd.store(unit == kStderr ? 2 : 1);
        return u;
    }
    open_new(unit, "fort." + std::to_string(unit));
    return u;
}

// Appends `text` and, with `newline`, a line end. A line that does not fit
// in what is left of the buffer first sends the whole lines on; one longer
// than the buffer goes straight to the file.
void append(int unit, std::string_view text, bool newline) {
    if (t_redirect) {
        slot(unit);
        redirect_append(*t_redirect, unit, text, newline);
        return;
    }
    Unit& u = unit_for_write(unit);
    const std::size_t need = text.size() + (newline ? 1 : 0);
    if (u.len + need > kCapacity) {
        SignalsHeld held;
        drain(u, false);
        if (u.len + need > kCapacity) {
            drain(u, true);
            emit(u, text.data(), text.size());
            if (newline) emit(u, "\n", 1);
            return;
        }
    }
    if (!text.empty()) std::memcpy(u.buf + u.len, text.data(), text.size());
    u.len += text.size();
    if (newline) u.buf[u.len++] = '\n';
    // Commit up to the last line end now in the buffer.
    std::size_t end = u.len;
    while (end > 0 && u.buf[end - 1] != '\n') --end;
    std::atomic_signal_fence(std::memory_order_release);
    u.committed.store(end, std::memory_order_release);
    if (unit == kStderr) flush_unit(u);
}

extern "C" void on_interrupt(int sig) {
    // A signal taken by another thread is passed on to the thread that
    // writes the units, which may be holding the signals in a drain.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_main_tid) {
        pthread_kill(g_main_thread, sig);
        return;
    }
    for (Unit& u : g_units) {
        const int fd = u.fd.load(std::memory_order_acquire);
        if (fd < 0 || u.sink) continue;
        write_all(fd, u.buf, u.committed.load(std::memory_order_acquire));
    }
    ::_exit(128 + sig);
}

}  // namespace

void open_new(int unit, const std::string& path) {
    if (t_redirect) return;
    open_with(unit, path, O_CREAT | O_TRUNC);
}
void open_append(int unit, const std::string& path) {
    if (t_redirect) return;
    open_with(unit, path, O_CREAT | O_APPEND);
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
    for (Unit& u : g_units) flush_unit(u);
}

void close_all() {
    if (t_redirect) return;
    for (Unit& u : g_units) disconnect(u);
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

void install_interrupt_handlers() {
    g_main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    g_main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace torva::units
