#include "cli/table_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "cli/cli_error.h"
#include "cli/text_shown.h"
#include "parallel/thread_team.h"

namespace torva::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool blank_line(std::string_view s) { return trim(s).empty(); }

// Calls put(field) for each run of non-blank characters of line (a carriage
// return counts as a blank).
template <class Put>
void for_each_blank_field(std::string_view line, Put&& put) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (is_blank(line[i]) || line[i] == '\r')) ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !is_blank(line[j]) && line[j] != '\r') ++j;
        put(line.substr(i, j - i));
        i = j;
    }
}

// The cells of one line. Separated by `sep` (',' or '\t'), a cell may be
// quoted ("a, b" is one cell; "" inside quotes is one quote); with ' ' the
// cells are the runs of non-blank characters.
std::vector<std::string> split(std::string_view line, char sep) {
    std::vector<std::string> cells;
    if (sep == ' ') {
        for_each_blank_field(line, [&cells](std::string_view f) { cells.emplace_back(f); });
        return cells;
    }
    std::string cell;
    bool quoted = false;
    bool was_quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"' && trim(cell).empty()) {
            cell.clear();
            quoted = true;
            was_quoted = true;
        } else if (c == sep) {
            cells.push_back(was_quoted ? cell : std::string(trim(cell)));
            cell.clear();
            was_quoted = false;
        } else if (!(was_quoted && (is_blank(c) || c == '\r'))) {
            cell += c;
        }
    }
    cells.push_back(was_quoted ? cell : std::string(trim(cell)));
    return cells;
}

// Whether `c` occurs in `line` outside double quotes.
bool outside_quotes(std::string_view line, char c) {
    bool quoted = false;
    for (const char x : line) {
        if (x == '"') quoted = !quoted;
        else if (x == c && !quoted) return true;
    }
    return false;
}

// Whether a line with tabs is tab-separated: no cell of it holds a blank
// outside quotes (blanks and tabs mixed between values mean blank-separated).
bool tab_separated(std::string_view line) {
    bool quoted = false;
    std::string cell;  // the current cell without its quoted parts
    const auto blank_inside = [&] { return trim(cell).find(' ') != std::string_view::npos; };
    for (const char x : line) {
        if (x == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (x == '\t') {
            if (blank_inside()) return false;
            cell.clear();
        } else {
            cell += x;
        }
    }
    return !blank_inside();
}

enum class CellKind { number, empty, missing, text, not_finite };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a short plain decimal (at most 15 digits, an optional point,
// an optional exponent) whose power of ten lies within 22: one product or
// quotient of two exact doubles, rounded as from_chars rounds. False (value
// untouched) for any other text.
bool short_decimal(std::string_view s, double& value) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t m = 0;
    int digits = 0, scale = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    for (; i < n && is_digit(s[i]); ++i, ++digits) m = m * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (i < n && s[i] == '.')
        for (++i; i < n && is_digit(s[i]); ++i, ++digits, --scale)
            m = m * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (digits == 0 || digits > 15) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool down = i < n && s[i] == '-';
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        int e = 0, e_digits = 0;
        for (; i < n && is_digit(s[i]); ++i)
            if (++e_digits > 3) return false;
            else e = e * 10 + (s[i] - '0');
        if (e_digits == 0) return false;
        scale += down ? -e : e;
    }
    if (i != n || scale < -22 || scale > 22) return false;
    const double x = static_cast<double>(m);
    value = scale < 0 ? x / kPow10[-scale] : x * kPow10[scale];
    return true;
}

// Parses one cell as a finite double: an optional sign, digits with an
// optional point and exponent. Underflow gives the nearest representable
// value; overflow, "inf" and "nan" are not finite.
CellKind parse_number(std::string_view cell, double& value) {
    cell = trim(cell);
    if (cell.empty()) return CellKind::empty;
    if (cell == "NA") return CellKind::missing;
    std::string_view body = cell;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
        if (body.empty() || body.front() == '+' || body.front() == '-') return CellKind::text;
    }
    double v = 0.0;
    if (short_decimal(body, v)) {
        value = negative ? -v : v;
        return CellKind::number;
    }
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (end != body.data() + body.size()) return CellKind::text;
    if (ec == std::errc::result_out_of_range) {
        const std::string copy(body);
        errno = 0;
        v = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(v)) return CellKind::not_finite;
    } else if (ec != std::errc()) {
        return CellKind::text;
    }
    if (!std::isfinite(v)) return CellKind::not_finite;
    value = negative ? -v : v;
    return CellKind::number;
}

std::string shown(std::string_view cell) { return printable(trim(cell)); }

std::string place(const Table& t, int line, int col) {
    std::string s = t.file + ", line " + std::to_string(line) + ", column " + std::to_string(col);
    if (!t.names.empty() && col >= 1 && col <= static_cast<int>(t.names.size()))
        s += " (\"" + printable(t.names[col - 1]) + "\")";
    return s;
}

}  // namespace

namespace {

// A line longer than this ends a read: a pipe of one endless line ends too.
constexpr std::size_t kLineLimit = std::size_t{1} << 26;
// Bytes read_file asks for at a time; a regular file gives them in full, so
// the line limit is checked at multiples of it (and at the end of the file).
constexpr std::size_t kReadChunk = std::size_t{1} << 16;
// A large file is read side by side in slices of at least this many bytes.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
// At most this many pieces of text, whatever the piece size.
constexpr std::size_t kMaxPieces = 4096;

std::string cannot_read(const std::string& path, const std::string& why) {
    return "cannot read the file \"" + path + "\": " + why;
}

std::string line_too_long(const std::string& path, long long line) {
    return cannot_read(path, "line " + std::to_string(line) + " is longer than " + std::to_string(kLineLimit) +
                                 " characters");
}

// Opens `path` for reading and gives its status in st (zero when it cannot be
// had). CliError naming the file when it cannot be opened or is a device.
int open_for_reading(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError("cannot open the file \"" + path + "\" for reading: " + std::strerror(errno));
    if (::fstat(fd, &st) != 0) st = {};
    // A device (/dev/zero, /dev/urandom) never ends: its text would grow
    // without bound. Files and pipes are read whole.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        ::close(fd);
        throw CliError(cannot_read(path, "it is a device, not a file or a pipe"));
    }
    return fd;
}

// Closes a descriptor when it goes out of scope.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// Asks for large pages under [data, data + bytes): a large buffer then
// costs a few hundred page faults, not tens of thousands. Only a hint.
void ask_large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kLarge = std::uintptr_t{1} << 21;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) / kLarge * kLarge;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / kLarge * kLarge;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

// Reads fd from where it stands to its end, one chunk after the other,
// refusing a line longer than kLineLimit.
std::string read_to_end(int fd, const std::string& path, const struct stat& st) {
    std::string text;
    if (S_ISREG(st.st_mode)) {
        text.reserve(static_cast<std::size_t>(st.st_size));
        ask_large_pages(text.data(), text.capacity());
    }
    std::size_t line_start = 0;
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CliError(cannot_read(path, std::strerror(errno)));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (const void* nl = ::memrchr(buf, '\n', static_cast<std::size_t>(n)))
            line_start = text.size() - static_cast<std::size_t>(n) +
                         static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
        if (text.size() - line_start > kLineLimit)
            throw CliError(line_too_long(
                path, std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n') + 1));
    }
    return text;
}

// Runs work() on up to `threads` threads of the process's team
// (parallel/thread_team.h), the calling thread one of them, and rethrows the
// first exception one of them let out. The work is taken piece by piece, so
// a thread that does not join leaves its share to the others.
template <class Work>
void side_by_side(int threads, const Work& work) {
    run_team(std::max(1, threads), [&](int) { work(); });
}

// Reads [off, off + len) of fd into out, in slices side by side; false when
// the file ends before.
bool read_range(int fd, const std::string& path, std::size_t off, std::size_t len, int threads, char* out) {
    const std::size_t slice = std::max(kSliceBytes, len / (static_cast<std::size_t>(std::max(threads, 1)) * 4) + 1);
    const std::size_t slices = (len + slice - 1) / slice;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> shorter{false};
    std::atomic<int> failure{0};
    side_by_side(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), slices)), [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < slices;) {
            std::size_t at = k * slice;
            const std::size_t end = std::min(len, at + slice);
            while (at < end) {
                const ssize_t n = ::pread(fd, out + at, end - at, static_cast<off_t>(off + at));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    int none = 0;
                    failure.compare_exchange_strong(none, errno);
                    return;
                }
                if (n == 0) {
                    shorter = true;
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
        }
    });
    if (failure != 0) throw CliError(cannot_read(path, std::strerror(failure)));
    return !shorter;
}

// Reads the `size` bytes of the regular file fd into out, in slices side by
// side; false when the file no longer has exactly `size` bytes.
bool read_slices(int fd, const std::string& path, std::size_t size, int threads, char* out) {
    if (!read_range(fd, path, 0, size, threads, out)) return false;
    char c = 0;
    ssize_t n = 0;
    do n = ::pread(fd, &c, 1, static_cast<off_t>(size));
    while (n < 0 && errno == EINTR);
    if (n < 0) throw CliError(cannot_read(path, std::strerror(errno)));
    return n == 0;
}

// Has the kernel map the pages of [data, data + bytes) for writing, slices
// side by side, so that the one thread that then fills them (a vector's
// resize) does not stop at every page. Only a hint: where the kernel cannot,
// the pages come when written.
void map_for_writing(void* data, std::size_t bytes, int threads) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kSlice = std::size_t{1} << 21;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    ask_large_pages(data, bytes);
    if (threads < 2 || to <= from || to - from < 2 * kSlice) return;
    const std::size_t slices = (to - from + kSlice - 1) / kSlice;
    std::atomic<std::size_t> next{0};
    side_by_side(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), slices)), [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < slices;) {
            const std::uintptr_t at = from + k * kSlice;
            ::madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(kSlice, to - at), MADV_POPULATE_WRITE);
        }
    });
#else
    (void)data, (void)bytes, (void)threads;
#endif
}

// Pieces of whole lines of the text, and what each holds.
struct Piece {
    std::size_t begin = 0, end = 0;  // [begin, end) of the text, ending after a '\n' or at the end
    long long newlines = 0;          // line ends in it
    long long filled = 0;            // lines that are not blank
    long long long_line = -1;        // the first line over the read limit, counted from 0 in the piece
    long long first_line = 0;        // the file line of its first line (1-based)
    long long filled_before = 0;     // lines not blank before it
    std::exception_ptr error;        // the first error of its rows
    std::size_t base = 0;            // where the text it is cut from begins in the whole text
};

// The text cut at line ends into pieces of at least piece_bytes bytes (one
// piece when it is shorter than two).
std::vector<Piece> cut_pieces(std::string_view all, std::size_t piece_bytes) {
    const std::size_t wanted =
        std::clamp<std::size_t>(all.size() / std::max<std::size_t>(1, piece_bytes), 1, kMaxPieces);
    std::vector<Piece> pieces;
    pieces.reserve(wanted);
    std::size_t at = 0;
    for (std::size_t k = 1; k <= wanted && at < all.size(); ++k) {
        std::size_t cut = all.size();
        if (k < wanted) {
            const std::size_t aim = std::max(at, all.size() / wanted * k);
            const std::size_t nl = all.find('\n', aim);
            if (nl != std::string_view::npos) cut = nl + 1;
        }
        pieces.emplace_back().begin = at;
        pieces.back().end = cut;
        at = cut;
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

// How a read text is checked for lines over the read limit: as read_to_end
// would have found them in the file of raw_size bytes, whose first `skipped`
// bytes were taken off the text.
struct LineLimit {
    bool check = false;
    std::size_t raw_size = 0;
    std::size_t skipped = 0;
    bool at_start = true;  // the text's first line begins the file (else a window of it)
};

// The line ends, the lines that are not blank and the first line over the
// read limit of one piece.
void count_piece(std::string_view all, Piece& pc, const LineLimit& limit) {
    long long in_piece = 0;
    for (std::size_t s = pc.begin; s < pc.end;) {
        const void* nl = std::memchr(all.data() + s, '\n', pc.end - s);
        const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - all.data()) : pc.end;
        if (!blank_line(all.substr(s, e - s))) ++pc.filled;
        if (limit.check && pc.long_line < 0 && e - s + limit.skipped > kLineLimit) {
            // The last place a chunk of the read ends within the line.
            const std::size_t start = s == 0 && limit.at_start ? 0 : s + limit.skipped;
            const std::size_t last = nl ? (e + limit.skipped) / kReadChunk * kReadChunk : limit.raw_size;
            if (last > start && last - start > kLineLimit) pc.long_line = in_piece;
        }
        if (nl) ++pc.newlines;
        ++in_piece;
        s = e + 1;
    }
}

// Columns are chosen and matched by name, so no two may share one: the
// first pair that does is refused (a column without a name is named V<k>,
// k its number, which another column may already have).
void check_distinct_names(const Table& t, const std::vector<std::string>& cells, int line) {
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t j = 0; j < t.names.size(); ++j) {
        const auto [at, fresh] = seen.emplace(t.names[j], j);
        if (fresh) continue;
        const std::size_t first = at->second;
        const std::string where = t.file + ", line " + std::to_string(line) + ": ";
        const auto unnamed = [&](std::size_t k) { return trim(cells[k]).empty(); };
        if (unnamed(j) || unnamed(first)) {
            const std::size_t blank = unnamed(j) ? j : first, other = unnamed(j) ? first : j;
            throw CliError(where + "column " + std::to_string(blank + 1) + " has no name, and \"" +
                           shown(t.names[blank]) + "\", the name it takes, is the name of column " +
                           std::to_string(other + 1) + "; every column needs a name of its own");
        }
        throw CliError(where + "columns " + std::to_string(first + 1) + " and " + std::to_string(j + 1) +
                       " have the same name \"" + shown(t.names[j]) + "\"; every column needs a name of its own");
    }
}

// The layout of a table as its first lines give it, and where its values
// begin.
struct TableHead {
    int header_line = 0;     // the file line of the first line that is not blank
    bool has_header = false;
    std::size_t body = 0;    // where the first row of values begins in the text
};

std::string count_overflow(const std::string& file) { return file + ": more lines than the reader can count"; }

// The row `line` of plain numbers (an optional sign and a short decimal
// each, no quotes) into out[0, cols), read in one pass; false, with out
// partly written, for any other row, which parse_row then reads. What it
// accepts, parse_row reads to the same values.
bool plain_row(std::string_view line, char sep, int cols, double* out) {
    const char* p = line.data();
    const char* const end = p + line.size();
    const auto blank = [sep](char c) { return c == ' ' || c == '\r' || (c == '\t' && sep != '\t'); };
    int count = 0;
    for (;;) {
        while (p < end && blank(*p)) ++p;
        if (sep == ' ' && p == end) break;
        if (count == cols) return false;
        const char* const token = p;
        while (p < end && *p != sep && *p != ' ' && *p != '\t' && *p != '\r') ++p;
        std::string_view body(token, static_cast<std::size_t>(p - token));
        const bool negative = !body.empty() && body.front() == '-';
        if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
        double v = 0.0;
        if (!short_decimal(body, v)) return false;
        out[count++] = negative ? -v : v;
        if (sep == ' ') continue;
        while (p < end && blank(*p)) ++p;
        if (p == end) break;
        if (*p != sep) return false;
        ++p;
    }
    return count == cols;
}

// Parses the row `line` (file line `number`) into out[0, t.cols) (nothing is
// stored when out is null); throws its first bad cell or its wrong length.
void parse_row(std::string_view line, int number, const Table& t, int header_line, double* out) {
    int count = 0;
    const auto cell = [&](std::string_view c) {
        if (count == t.cols)
            throw CliError(place(t, number, t.cols + 1) + ": a value beyond the table's " + std::to_string(t.cols) +
                           " columns (line " + std::to_string(header_line) + ")");
        if (!t.unread.empty() && t.unread[static_cast<std::size_t>(count)]) {
            if (out) out[count] = std::nan("");
            ++count;
            return;
        }
        double v = 0.0;
        switch (parse_number(c, v)) {
            case CellKind::number:
                if (out) out[count] = v;
                ++count;
                return;
            case CellKind::empty:
                throw CliError(place(t, number, count + 1) + ": an empty cell; every value must be given");
            case CellKind::missing:
                throw CliError(place(t, number, count + 1) + ": \"NA\", a missing value; every value must be given");
            case CellKind::not_finite:
                throw CliError(place(t, number, count + 1) + ": found \"" + shown(c) +
                               "\", which is not a finite number");
            case CellKind::text:
                throw CliError(place(t, number, count + 1) + ": expected a number, found \"" + shown(c) + "\"");
        }
    };
    if (line.find('"') != std::string_view::npos) {
        for (const std::string& c : split(line, t.separator)) cell(c);
    } else if (t.separator == ' ') {
        for_each_blank_field(line, cell);
    } else {
        for (std::size_t i = 0;;) {
            const std::size_t j = line.find(t.separator, i);
            cell(trim(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    if (count < t.cols)
        throw CliError(place(t, number, count + 1) + ": the row ends after " + std::to_string(count) +
                       (count == 1 ? " value" : " values") + "; the table has " + std::to_string(t.cols) +
                       " columns (line " + std::to_string(header_line) + ")");
}

// The rows of one piece into t (rows counted from `filled_before`, less the
// header), rows of plain numbers in one pass when plain_rows is set; stops
// at its first error, which it keeps.
void parse_piece(std::string_view all, Piece& pc, Table& t, const TableHead& head, bool store, bool plain_rows) {
    try {
        long long number = pc.first_line;
        long long filled = pc.filled_before;
        const long long skip = head.has_header ? 1 : 0;
        for (std::size_t s = pc.begin; s < pc.end; ++number) {
            if (number >= INT_MAX) throw CliError(count_overflow(t.file));
            const void* nl = std::memchr(all.data() + s, '\n', pc.end - s);
            const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - all.data()) : pc.end;
            const std::string_view line = all.substr(s, e - s);
            s = e + 1;
            if (blank_line(line)) continue;
            const long long row = filled++ - skip;
            if (pc.base + static_cast<std::size_t>(line.data() - all.data()) < head.body) continue;
            double* const out =
                store ? t.values.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(t.cols) : nullptr;
            if (!out || !plain_rows || !plain_row(line, t.separator, t.cols, out))
                parse_row(line, static_cast<int>(number), t, head.header_line, out);
            if (store) t.lines[static_cast<std::size_t>(row)] = static_cast<int>(number);
        }
    } catch (...) {
        pc.error = std::current_exception();
    }
}

// Texts the reader cannot take named for what they are: UTF-16 or UTF-32
// (a byte-order mark, or a NUL byte beside every character of the first
// line), and lines ended by a carriage return alone (old Mac OS files, read
// otherwise as one line).
void check_encoding(std::string_view all, const std::string& file) {
    const auto starts = [&](std::string_view mark) { return all.substr(0, mark.size()) == mark; };
    const auto refuse = [&](const std::string& what) {
        throw CliError(file + ": the file is " + what + "; save it as UTF-8 (or ASCII) text");
    };
    if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("\0\0\xFE\xFF", 4)))
        refuse("UTF-32 text (it begins with a byte-order mark)");
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) refuse("UTF-16 text (it begins with a byte-order mark)");
    const std::size_t head = std::min<std::size_t>(all.size(), 256);
    std::size_t zeros[2] = {0, 0};
    for (std::size_t i = 0; i < head; ++i) zeros[i % 2] += all[i] == '\0';
    // Nine in ten bytes of one parity NUL, and one in ten at most of the other.
    const std::size_t half = head / 2;
    for (int odd = 0; odd < 2 && head >= 4; ++odd)
        if (zeros[odd] * 10 >= half * 9 && zeros[1 - odd] * 10 <= half)
            refuse(std::string("UTF-16 text (") + (odd ? "little" : "big") +
                   "-endian, without a byte-order mark: a NUL byte beside every character)");
    const std::size_t cr = all.find('\r');
    if (cr != std::string_view::npos && all.find('\n') == std::string_view::npos &&
        all.find_first_not_of(" \t\r", cr) != std::string_view::npos)
        throw CliError(file + ": its lines end with a carriage return alone (old Mac OS line ends); convert them "
                              "to line feeds");
}

// The separator, the header and where the values begin, from the first
// lines of `all` that are not blank (t.cols, t.names and t.unread set). With
// `whole` the text is all of the table, and a table without values is
// refused; otherwise false when those lines are not all in it.
bool read_head(std::string_view all, const std::string& file, HeaderMode header, const TableReading& reading,
               Table& t, TableHead& head, bool whole) {
    // The first lines one after the other, blank ones skipped: the separator,
    // the header and where the values begin.
    std::size_t next_at = 0;
    int number = 0;
    const auto next_line = [&](std::string_view& line) {
        while (next_at <= all.size()) {
            std::size_t end = all.find('\n', next_at);
            if (end == std::string_view::npos) end = all.size();
            if (number == INT_MAX - 1) throw CliError(count_overflow(file));
            ++number;
            line = all.substr(next_at, end - next_at);
            next_at = end + 1;
            if (!blank_line(line)) return true;
        }
        return false;
    };
    std::string_view first;
    if (!next_line(first)) {
        if (!whole) return false;
        throw CliError(file + ": the file holds no values");
    }
    head.header_line = number;
    t.separator = outside_quotes(first, ',')                            ? ','
                  : outside_quotes(first, '\t') && tab_separated(first) ? '\t'
                                                                        : ' ';
    const std::vector<std::string> first_cells = split(first, t.separator);
    head.has_header = header == HeaderMode::yes;
    if (header == HeaderMode::detect) {
        for (const std::string& c : first_cells) {
            double v = 0.0;
            if (parse_number(c, v) == CellKind::text) head.has_header = true;
        }
    }
    t.cols = static_cast<int>(first_cells.size());
    if (head.has_header) {
        for (std::size_t j = 0; j < first_cells.size(); ++j) {
            const std::string name(trim(first_cells[j]));
            t.names.push_back(name.empty() ? "V" + std::to_string(j + 1) : name);
        }
        check_distinct_names(t, first_cells, head.header_line);
    }
    std::string_view line = first;
    if (head.has_header && !next_line(line)) {
        if (!whole) return false;
        throw CliError(file + ": a row of column names (line " + std::to_string(head.header_line) +
                       ") but no rows of values");
    }
    head.body = static_cast<std::size_t>(line.data() - all.data());
    if (!reading.columns.empty()) {
        t.unread.assign(static_cast<std::size_t>(t.cols), 1);
        for (int c : selected_columns(reading.columns, t.names, t.cols, file)) t.unread[static_cast<std::size_t>(c)] = 0;
    }

    return true;
}

// The table of `raw` (a BOM first is skipped), on up to `threads` threads;
// with check_lines, lines over the read limit are refused as read_to_end
// would have refused them in the file.
Table parse_text(std::string_view raw, const std::string& file, HeaderMode header, const TableReading& reading,
                 int threads, bool check_lines) {
    Table t;
    t.file = file;
    std::string_view all = raw;
    LineLimit limit{check_lines, raw.size(), 0};
    check_encoding(all, file);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") {  // a UTF-8 byte-order mark
        all.remove_prefix(3);
        limit.skipped = 3;
    }

    // The pieces, their line ends and filled lines, side by side.
    std::vector<Piece> pieces = cut_pieces(all, reading.piece_bytes);
    const int team = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, threads)),
                                                            pieces.size()));
    std::atomic<std::size_t> next{0};
    side_by_side(team, [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces.size();) count_piece(all, pieces[k], limit);
    });
    long long newlines = 0, filled = 0;
    for (Piece& pc : pieces) {
        pc.first_line = newlines + 1;
        pc.filled_before = filled;
        newlines += pc.newlines;
        filled += pc.filled;
    }
    for (const Piece& pc : pieces)
        if (pc.long_line >= 0) throw CliError(line_too_long(file, pc.first_line + pc.long_line));

    TableHead head;
    read_head(all, file, header, reading, t, head, true);

    // The rows, each piece's into its place. A file of more lines than can be
    // counted fails before its end: its rows are only checked.
    const bool store = newlines + 1 < INT_MAX;
    const long long rows = filled - (head.has_header ? 1 : 0);
    if (store) {
        t.rows = static_cast<int>(rows);
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(t.cols);
        t.values.reserve(count);
        map_for_writing(t.values.data(), count * sizeof(double), team);
        t.values.resize(count);
        t.lines.resize(static_cast<std::size_t>(rows));
    }
    std::atomic<std::size_t> failed{pieces.size()};  // the first piece known to fail
    next = 0;
    side_by_side(team, [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces.size();) {
            if (k > failed.load()) break;
            parse_piece(all, pieces[k], t, head, store, reading.plain_rows);
            if (pieces[k].error) {
                std::size_t f = failed.load();
                while (k < f && !failed.compare_exchange_weak(f, k)) {
                }
            }
        }
    });
    for (const Piece& pc : pieces)
        if (pc.error) std::rethrow_exception(pc.error);
    if (!store) throw CliError(count_overflow(file));
    return t;
}

// A large file is read in windows of about this many bytes (each ended at a
// line end), twice: once to count its lines, once to read its values into
// place, so that no more of its text is held at a time.
constexpr std::size_t kWindowBytes = std::size_t{16} << 20;

// A window of the file: its place and length.
struct Window {
    std::size_t off = 0, len = 0;
    std::vector<Piece> pieces;
};

// The window from `off` of a file of `size` bytes into buf: kWindowBytes
// (what remains, when less), ended after its last '\n'; false when no line
// ends within the read limit, or the file is shorter than it was.
bool next_window(int fd, const std::string& path, std::size_t size, std::size_t off, int threads,
                 std::vector<char>& buf, Window& w) {
    std::size_t len = std::min(kWindowBytes, size - off);
    for (;;) {
        if (buf.size() < len) buf.resize(len);
        if (!read_range(fd, path, off, len, threads, buf.data())) return false;
        if (off + len == size) break;
        if (const void* nl = ::memrchr(buf.data(), '\n', len)) {
            len = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
            break;
        }
        if (len >= kLineLimit + 2 * kReadChunk) return false;
        len = std::min(size - off, std::max(2 * len, kLineLimit + 2 * kReadChunk));
    }
    w.off = off;
    w.len = len;
    return true;
}

// read_table on a regular file of `size` bytes in windows (kWindowBytes):
// the lines counted window by window, then each window read again and its
// rows parsed into place, the first error of the file thrown as a whole read
// throws it. false (and nothing read) where that cannot be had: the first
// lines of the table not in the first window, a line longer than the limit,
// a file that changed while it was read; the caller reads it whole.
bool read_windows(int fd, const std::string& path, std::size_t size, HeaderMode header,
                  const TableReading& reading, int threads, Table& out) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return false;
    std::vector<char> buf;
    std::vector<Window> windows;
    std::size_t bom = 0;
    long long newlines = 0, filled = 0;
    for (std::size_t off = 0; off < size;) {
        Window& w = windows.emplace_back();
        if (!next_window(fd, path, size, off, threads, buf, w)) return false;
        std::string_view all(buf.data(), w.len);
        if (off == 0) {
            check_encoding(all, path);
            if (all.substr(0, 3) == "\xEF\xBB\xBF") bom = 3;
        }
        const std::size_t skip = off == 0 ? bom : 0;
        all.remove_prefix(skip);
        const LineLimit limit{true, size, off + skip, off == 0};
        w.pieces = cut_pieces(all, reading.piece_bytes);
        std::atomic<std::size_t> next{0};
        const int team = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), w.pieces.size()));
        side_by_side(team, [&] {
            for (std::size_t k; (k = next.fetch_add(1)) < w.pieces.size();) count_piece(all, w.pieces[k], limit);
        });
        for (Piece& pc : w.pieces) {
            pc.first_line = newlines + 1;
            pc.filled_before = filled;
            pc.base = off + skip - bom;
            newlines += pc.newlines;
            filled += pc.filled;
            if (pc.long_line >= 0) throw CliError(line_too_long(path, pc.first_line + pc.long_line));
        }
        off += w.len;
    }

    Table t;
    t.file = path;
    TableHead head;
    const bool store = newlines + 1 < INT_MAX;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Window& w = windows[i];
        std::size_t len = w.len;
        if (buf.size() < len) buf.resize(len);
        if (!read_range(fd, path, w.off, len, threads, buf.data())) return false;
        std::string_view all(buf.data(), len);
        if (i == 0) {
            all.remove_prefix(bom);
            if (!read_head(all, path, header, reading, t, head, false)) return false;
            if (store) {
                const long long rows = filled - (head.has_header ? 1 : 0);
                t.rows = static_cast<int>(rows);
                const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(t.cols);
                t.values.reserve(count);
                map_for_writing(t.values.data(), count * sizeof(double), threads);
                t.values.resize(count);
                t.lines.resize(static_cast<std::size_t>(rows));
            }
        }
        std::atomic<std::size_t> failed{w.pieces.size()};
        std::atomic<std::size_t> next{0};
        const int team = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), w.pieces.size()));
        side_by_side(team, [&] {
            for (std::size_t k; (k = next.fetch_add(1)) < w.pieces.size();) {
                if (k > failed.load()) break;
                parse_piece(all, w.pieces[k], t, head, store, reading.plain_rows);
                if (w.pieces[k].error) {
                    std::size_t f = failed.load();
                    while (k < f && !failed.compare_exchange_weak(f, k)) {
                    }
                }
            }
        });
        for (const Piece& pc : w.pieces)
            if (pc.error) std::rethrow_exception(pc.error);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return false;
    if (!store) throw CliError(count_overflow(path));
    out = std::move(t);
    return true;
}

}  // namespace

std::string read_file(const std::string& path) {
    struct stat st {};
    const Closer fd{open_for_reading(path, st)};
    return read_to_end(fd.fd, path, st);
}

Table parse_table(std::string_view text, const std::string& file, HeaderMode header, const TableReading& reading) {
    return parse_text(text, file, header, reading, usable_threads(reading.threads), false);
}

Table read_table(const std::string& path, HeaderMode header, const TableReading& reading) {
    struct stat st {};
    const Closer fd{open_for_reading(path, st)};
    const int threads = usable_threads(reading.threads);
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    // A large file in windows: its text is never held whole beside its values.
    if (size >= 4 * kWindowBytes) {
        Table t;
        if (read_windows(fd.fd, path, size, header, reading, threads, t)) return t;
    }
    if (threads > 1 && size >= 2 * std::max(reading.piece_bytes, kSliceBytes)) {
        // Read without a first copy, and without zeros written first.
        const std::unique_ptr<char[]> bytes(new char[size]);
        ask_large_pages(bytes.get(), size);
        if (read_slices(fd.fd, path, size, threads, bytes.get()))
            return parse_text(std::string_view(bytes.get(), size), path, header, reading, threads, true);
        // The file changed while it was read: read it again from its start.
        if (::lseek(fd.fd, 0, SEEK_SET) != 0) throw CliError(cannot_read(path, std::strerror(errno)));
    }
    return parse_text(read_to_end(fd.fd, path, st), path, header, reading, threads, false);
}

namespace {

// The 0-based column one --columns item names (a number from 1 or a header
// name), or -1 when `item` is neither a number nor a name of the header.
int column_of(const std::string& item, const std::vector<std::string>& names, int cols, const std::string& file) {
    const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        long long c = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), c);
        if (ec != std::errc() || end != item.data() + item.size() || c < 1 || c > cols)
            throw CliError("--columns: column " + printable(item) + " is outside 1 to " + std::to_string(cols) +
                           " (the columns of " + file + ")");
        return static_cast<int>(c - 1);
    }
    for (int c = 0; c < static_cast<int>(names.size()); ++c)
        if (names[c] == item) return c;
    return -1;
}

CliError no_column_named(const std::string& item, const std::vector<std::string>& names, const std::string& file) {
    if (names.empty())
        return CliError("--columns: no column named \"" + printable(item) + "\": " + file +
                        " has no row of column names (give column numbers)");
    return CliError("--columns: no column named \"" + printable(item) + "\" in " + file);
}

}  // namespace

std::vector<int> selected_columns(const std::vector<std::string>& items, const std::vector<std::string>& names,
                                  int cols, const std::string& file) {
    std::vector<int> chosen;
    for (const std::string& item : items) {
        // A whole item that names a column is that column, a colon in it or not.
        const int whole = column_of(item, names, cols, file);
        const std::size_t colon = item.find(':');
        if (whole >= 0 || colon == std::string::npos) {
            if (whole < 0) throw no_column_named(item, names, file);
            chosen.push_back(whole);
            continue;
        }
        const std::string from = item.substr(0, colon), to = item.substr(colon + 1);
        const int a = column_of(from, names, cols, file), b = column_of(to, names, cols, file);
        if (a < 0) throw no_column_named(from, names, file);
        if (b < 0) throw no_column_named(to, names, file);
        if (a > b) throw CliError("--columns: the range " + printable(item) + " ends below its start");
        for (int c = a; c <= b; ++c) chosen.push_back(c);
    }
    return chosen;
}

Dataset to_dataset(Table table, const TableLayout& layout) {
    Dataset d;
    if (layout.transpose && !layout.columns.empty())
        throw CliError("--columns and --transpose cannot be used together");
    if (layout.transpose) {
        d.n = table.cols;
        d.p = table.rows;
        d.x.resize(static_cast<std::size_t>(d.n) * d.p);
        for (int r = 0; r < table.rows; ++r)
            for (int c = 0; c < table.cols; ++c)
                d.x[static_cast<std::size_t>(c) * d.p + r] =
                    table.values[static_cast<std::size_t>(r) * table.cols + c];
        for (int k = 0; k < d.p; ++k) d.names.push_back("V" + std::to_string(k + 1));
        return d;
    }
    if (layout.columns.empty()) {
        d.n = table.rows;
        d.p = table.cols;
        d.x = std::move(table.values);
        for (int k = 0; k < d.p; ++k)
            d.names.push_back(table.names.empty() ? "V" + std::to_string(k + 1) : table.names[k]);
        return d;
    }
    const std::vector<int> chosen = selected_columns(layout.columns, table.names, table.cols, table.file);
    d.n = table.rows;
    d.p = static_cast<int>(chosen.size());
    d.x.resize(static_cast<std::size_t>(d.n) * d.p);
    for (int r = 0; r < d.n; ++r)
        for (int k = 0; k < d.p; ++k)
            d.x[static_cast<std::size_t>(r) * d.p + k] =
                table.values[static_cast<std::size_t>(r) * table.cols + chosen[k]];
    for (int k = 0; k < d.p; ++k)
        d.names.push_back(table.names.empty() ? "V" + std::to_string(chosen[k] + 1)
                                              : table.names[chosen[k]]);
    return d;
}

}  // namespace torva::cli
