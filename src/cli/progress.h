// The progress line of a command on standard error: the current g and q,
// the starts done of their total or the final fit's iteration, and the time
// since the command began, rewritten in place. Shown only when standard
// error is a terminal and --quiet is not given.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "torva/torva.h"

namespace torva::cli {

class ProgressLine {
public:
    // Writes to file descriptor `fd` when `enabled`.
    ProgressLine(bool enabled, int fd = 2);
    ~ProgressLine();
    bool enabled() const { return enabled_; }
    void set_q(int q) { q_ = q; }
    // Rewrites the line for p (at most ten times a second, and always for
    // the last start of a search); callable from any thread.
    void update(const Progress& p);
    // Clears the line (the cursor back at its start).
    void clear();

private:
    void write_line(const std::string& text);

    bool enabled_;
    int fd_;
    std::mutex mutex_;
    int q_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point begin_, last_;
};

// Whether a progress line belongs on `fd`: it is a terminal and not quiet.
bool progress_wanted(bool quiet, int fd = 2);

// The text of the line for p at `seconds` since the start, for q factors.
std::string progress_text(const Progress& p, int q, double seconds);

}  // namespace torva::cli
