/*
 * Keeps one terminal line current by writing over it. update formats and writes under the mutex,
 * and write_line relies on its caller holding that lock. shown_ records whether text is on the
 * screen, so clear, which the destructor also calls, writes nothing when there is none.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace torva::cli {

bool progress_wanted(bool quiet, int fd) { return !quiet && ::isatty(fd) == 1; }

std::string progress_text(const Progress& p, int q, double seconds) {
    char buf[160];
    if (p.kind == Progress::Kind::start)
        std::snprintf(buf, sizeof buf, "torva: g = %d, q = %d: start %d of %d, %.1f s", p.g, q, p.start,
                      p.starts_total, seconds);
    else
        std::snprintf(buf, sizeof buf, "torva: g = %d, q = %d: final fit, iteration %d, %.1f s", p.g, q,
                      p.iteration, seconds);
    return buf;
}

ProgressLine::ProgressLine(bool enabled, int fd)
    : enabled_(enabled), fd_(fd), begin_(std::chrono::steady_clock::now()), last_(begin_) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::update(const Progress& p) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool last_start = p.kind == Progress::Kind::start && p.start == p.starts_total;
    // The first call passes because shown_ is still false. After that, a call 40 ms after the last
    // write is dropped and one at 100 ms is written.
    if (shown_ && !last_start && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    write_line(progress_text(p, q_, std::chrono::duration<double>(now - begin_).count()));
}

void ProgressLine::write_line(const std::string& text) {
    // The escape sequence erases what remains of a longer earlier text.
    const std::string line = "\r" + text + "\x1b[K";
    if (::write(fd_, line.data(), line.size()) > 0) shown_ = true;
}

void ProgressLine::clear() {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!shown_) return;
    static const char erase[] = "\r\x1b[K";
    if (::write(fd_, erase, sizeof erase - 1) > 0) shown_ = false;
}

}  // namespace torva::cli
