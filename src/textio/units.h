// Numbered output units (0..99): 0 standard error, 6 console (standard
// output), 22 report, 23 result script, 24 model file, 25 bootstrap file,
// 40 side file. Lines are buffered per unit and only whole lines are ever
// handed to the operating system; writing to a unit that is not open creates
// "fort.<unit>" in the working directory (written beside and renamed into
// place when the unit closes), as the side file relies on. Every write and
// close is checked: a failure throws FileError naming the file and the
// system's reason, and the unit takes no more lines. The units are written
// from one thread; after install_interrupt_handlers an interrupt (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE) writes every unit's whole lines and ends the
// process with status 128 + the signal number.
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textio/freeform_writer.h"

namespace torva {

constexpr int kStderr = 0;
constexpr int kConsole = 6;
constexpr int kData = 21;
constexpr int kReport = 22;
constexpr int kScript = 23;
constexpr int kModel = 24;
constexpr int kBoot = 25;
constexpr int kSide = 40;

// A unit whose file could not be created, opened, written or closed.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace units {

// Create or truncate `path` and connect it to `unit`. Throws FileError.
void open_new(int unit, const std::string& path);
// Connect `fd`, already open for writing on the file `name`, to `unit`; the
// unit owns it from here on (closes it).
void adopt(int unit, int fd, const std::string& name);
// Open `path` for appending (created if absent). What the unit receives up to
// its close goes to the file as one block, in one write under an exclusive
// lock of the file (flock), so that runs sharing the file never interleave.
// Throws FileError.
void open_append(int unit, const std::string& path);
// Write `path` whole: the lines go to a new file beside it, which replaces
// `path` (rename) when the unit closes, or when an interrupt ends the run.
// Throws FileError.
void open_replacing(int unit, const std::string& path);
// Flush and disconnect; a unit that is not open is left alone. Throws
// FileError when the last lines or the close fail.
void close(int unit);
bool is_open(int unit);

// Send everything written to `unit` to `sink` instead (tests); nullptr restores.
void attach(int unit, std::ostream* sink);

void put(int unit, const Record& record);     // the record and a newline
void put(int unit, std::string_view line);    // a raw line and a newline
void put_text(int unit, std::string_view text);  // text that holds its own newlines

void flush(int unit);
void flush_all();
// Close every unit (files flushed, side files renamed into place); used at
// the end of a run and by tests. Every unit is closed even when one fails;
// the first failure is thrown afterwards.
void close_all();

// Call once, from the thread that writes the units, before the run starts.
// Not in a build for a host that keeps its own signals (TORVA_HOST_SIGNALS).
void install_interrupt_handlers();

// While a Redirect lives, every line the calling thread writes to any unit
// goes to `lines` (unit number and the line without its newline), or nowhere
// when `lines` is empty; that thread then opens, closes and flushes no file
// and every unit counts as open. Other threads keep writing to the units.
// Text written with put_text reaches `lines` once its line is ended; an
// unended line goes out when the Redirect ends. Redirects nest.
using LineHandler = std::function<void(int unit, std::string_view line)>;
class Redirect {
public:
    explicit Redirect(LineHandler lines);
    ~Redirect();
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    struct Lines;

private:
    Lines* lines_;
    Lines* previous_;
};

}  // namespace units

// Shorthands for the common pairs of destinations.
inline void console(const Record& r) { units::put(kConsole, r); }
inline void report(const Record& r) { units::put(kReport, r); }
inline void console_and_report(const Record& r) {
    units::put(kConsole, r);
    units::put(kReport, r);
}

}  // namespace torva
