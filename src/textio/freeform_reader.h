// Free-form input over the console or a data file. Every read statement starts
// on a new line and takes as many values as it needs over as many lines as
// needed (separators: blanks, tabs, commas, line ends); the rest of its last
// line is skipped. Anything unreadable throws InputError naming the source,
// the line and what was expected.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torva {

struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A way to run job(t) for t = 0..team-1, possibly side by side, returning
// once all have returned (the caller's team of threads).
struct SideBySide {
    int team = 1;
    std::function<void(int, const std::function<void(int)>&)> run;
};

class FreeReader {
public:
    // `fp` is not owned unless `owns` is set; `source` names it in messages
    // ("standard input" or the file name).
    FreeReader(std::FILE* fp, std::string source, bool owns = false);
    ~FreeReader();
    FreeReader(const FreeReader&) = delete;
    FreeReader& operator=(const FreeReader&) = delete;

    // Opens a file for reading; returns false when it cannot be opened.
    bool open(const std::string& path);
    bool is_open() const { return fp_ != nullptr; }
    void close();

    // One read statement of a single value. `what` completes the phrase
    // "an integer for ..." / "a number for ...".
    int read_int(std::string_view what);
    double read_real(std::string_view what);

    // One read statement of values.size() values; `what` names the whole list
    // ("the data matrix"), a failure names the value ("value 37 of 600 of ...").
    void read_ints(std::span<int> values, std::string_view what);
    void read_reals(std::span<double> values, std::string_view what);
    // The same, the lines of a long list from a file parsed in pieces side by
    // side; values, messages (with their line numbers) and the position
    // reached are those of read_reals.
    void read_reals(std::span<double> values, std::string_view what, const SideBySide& side);

    // A whole line as typed, trailing blanks and a carriage return removed.
    std::string read_name(std::string_view what);
    // One free-form word of at most `width` characters.
    std::string read_word(std::string_view what, std::size_t width = 7);

    const std::string& source() const { return source_; }
    long line_number() const { return line_no_; }

private:
    bool next_line();  // false at end of input
    bool read_reals_in_pieces(std::span<double> values, std::string_view what,
                              const SideBySide& side);
    void begin_statement();
    std::string_view next_token(std::string_view what, long index, long count, bool integer);
    [[noreturn]] void fail(std::string_view what, long index, long count, bool integer,
                           std::string_view found);

    std::FILE* fp_;
    std::string source_;
    bool owns_;
    bool console_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    long line_no_ = 0;
};

}  // namespace torva
