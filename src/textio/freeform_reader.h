// Free-form input over the console or a data file. Every read statement starts
// on a new line and takes as many values as it needs over as many lines as
// needed (separators: blanks, tabs, commas, line ends); the rest of its last
// line is skipped. Anything unreadable throws InputError naming the source,
// the line and what was expected; so does a line longer than the line limit
// (64 MiB unless set), which would otherwise grow without end on a file of
// one endless line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

    // Opens a regular file for reading; returns false when it cannot be
    // opened or is not a regular file (a pipe or a device), with the reason
    // in errno (EINVAL for a file that is not regular). Never waits for a
    // writer of a pipe.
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
    void read_ints(std::span<int> values, std::string_view what, const SideBySide& side);

    // One read statement of `count` values, of which the first values.size()
    // are kept (values.size() <= count): a failure is named as in a read of
    // all `count`. Used where the file cannot hold `count` values, so that
    // the read meets its end with the message of a full read without taking
    // storage for values that are not there.
    void read_reals_counted(std::span<double> values, long count, std::string_view what);
    // One read statement of `count` integers appended to `out`, which grows
    // only as the values arrive.
    void append_ints(std::vector<int>& out, long count, std::string_view what);

    // Bytes of the file not yet read, or -1 when that is not known (the
    // console, a stream in memory).
    long long bytes_left() const;

    // A whole line as typed, trailing blanks and a carriage return removed.
    std::string read_name(std::string_view what);
    // One free-form word of at most `width` characters.
    std::string read_word(std::string_view what, std::size_t width = 7);

    const std::string& source() const { return source_; }
    long line_number() const { return line_no_; }

    static constexpr std::size_t kLineLimit = std::size_t{1} << 26;
    void set_line_limit(std::size_t limit) { line_limit_ = limit; }
    // Bytes of the file a read in pieces takes at a time (16 MiB unless set),
    // and the values a list must have to be read in pieces (32768 unless
    // set); tests set a few bytes or kilobytes and a few values, so that
    // short lists span many windows.
    static constexpr std::size_t kWindowBytes = std::size_t{16} << 20;
    static constexpr std::size_t kPiecesFrom = std::size_t{1} << 15;
    void set_window(std::size_t bytes) { window_ = std::max<std::size_t>(bytes, 1); }
    void set_pieces_from(std::size_t values) { pieces_from_ = values; }

    // From here on, count the lines read (until stop_line_count) and whether
    // one of them holds exactly `values` values, whatever the reads take.
    void count_lines(long values);
    struct LineCount {
        long first = 0, last = 0;  // the lines read (line numbers), 0 when none
        bool one_matches = false;  // a line held exactly the counted number of values
    };
    LineCount stop_line_count();

    // The values after the last one taken (the rest of its line and all the
    // lines after it), to the end of the input; the input is then at its end.
    long count_rest();

private:
    enum class Line { ok, end, too_long };
    Line next_line();
    bool refill();
    [[noreturn]] void fail_long(const std::string& expected);
    template <class T>
    bool read_in_pieces(std::span<T> values, std::string_view what, const SideBySide& side);
    void begin_statement();
    std::string_view next_token(std::string_view what, long index, long count, bool integer);
    [[noreturn]] void fail(std::string_view what, long index, long count, bool integer,
                           std::string_view found);

    std::FILE* fp_;
    std::string source_;
    bool owns_;
    bool console_;
    char* buf_ = nullptr;  // the current line
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    long line_no_ = 0;
    std::size_t line_limit_ = kLineLimit;
    std::size_t window_ = kWindowBytes;
    std::size_t pieces_from_ = kPiecesFrom;
    // Bytes read ahead from a file (the console is read a line at a time, so
    // that a read never waits for more than the answer it needs).
    char* chunk_ = nullptr;
    std::size_t chunk_len_ = 0;
    std::size_t chunk_pos_ = 0;
    long skipped_tail_ = 0;  // values after the last one on its line, when that line is gone
    bool counting_ = false;
    long count_values_ = 0;
    LineCount count_;
};

}  // namespace torva
