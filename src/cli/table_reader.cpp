#include "cli/table_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/cli_error.h"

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

std::string shown(std::string_view cell) {
    std::string s(trim(cell));
    if (s.size() > 40) s = s.substr(0, 40) + "...";
    return s;
}

std::string place(const Table& t, int line, int col) {
    std::string s = t.file + ", line " + std::to_string(line) + ", column " + std::to_string(col);
    if (!t.names.empty() && col >= 1 && col <= static_cast<int>(t.names.size()))
        s += " (\"" + t.names[col - 1] + "\")";
    return s;
}

}  // namespace

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError("cannot open the file \"" + path + "\" for reading: " + std::strerror(errno));
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
        // A device (/dev/zero, /dev/urandom) never ends: its text would grow
        // without bound. Files and pipes are read whole.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            ::close(fd);
            throw CliError("cannot read the file \"" + path + "\": it is a device, not a file or a pipe");
        }
    }
    // A line is bounded as well, so that a pipe of one endless line ends.
    constexpr std::size_t kLineLimit = std::size_t{1} << 26;
    std::size_t line_start = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw CliError("cannot read the file \"" + path + "\": " + std::strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (const void* nl = ::memrchr(buf, '\n', static_cast<std::size_t>(n)))
            line_start = text.size() - static_cast<std::size_t>(n) +
                         static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
        if (text.size() - line_start > kLineLimit) {
            ::close(fd);
            const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
            throw CliError("cannot read the file \"" + path + "\": line " + std::to_string(lines + 1) +
                           " is longer than " + std::to_string(kLineLimit) + " characters");
        }
    }
    ::close(fd);
    return text;
}

Table parse_table(const std::string& text, const std::string& file, HeaderMode header) {
    Table t;
    t.file = file;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);  // a UTF-8 byte-order mark

    // The lines one after the other, blank ones skipped.
    std::size_t next = 0;
    int number = 0;
    const auto next_line = [&](std::string_view& line) {
        while (next <= all.size()) {
            std::size_t end = all.find('\n', next);
            if (end == std::string_view::npos) end = all.size();
            if (number == INT_MAX - 1) throw CliError(file + ": more lines than the reader can count");
            ++number;
            line = all.substr(next, end - next);
            next = end + 1;
            if (!blank_line(line)) return true;
        }
        return false;
    };

    std::string_view first;
    if (!next_line(first)) throw CliError(file + ": the file holds no values");
    const int header_line = number;
    t.separator = outside_quotes(first, ',')                          ? ','
                  : outside_quotes(first, '\t') && tab_separated(first) ? '\t'
                                                                        : ' ';
    const std::vector<std::string> first_cells = split(first, t.separator);
    bool has_header = header == HeaderMode::yes;
    if (header == HeaderMode::detect) {
        for (const std::string& c : first_cells) {
            double v = 0.0;
            if (parse_number(c, v) == CellKind::text) has_header = true;
        }
    }
    t.cols = static_cast<int>(first_cells.size());
    if (has_header)
        for (std::size_t j = 0; j < first_cells.size(); ++j) {
            const std::string name(trim(first_cells[j]));
            t.names.push_back(name.empty() ? "V" + std::to_string(j + 1) : name);
        }
    std::vector<std::string> unquoted;
    std::string_view line = first;
    bool have = !has_header || next_line(line);
    if (!have)
        throw CliError(file + ": a row of column names (line " + std::to_string(header_line) +
                       ") but no rows of values");
    // Room for the rows as long as the first row of values.
    t.values.reserve((all.size() - static_cast<std::size_t>(line.data() - all.data())) / (line.size() + 1) *
                         first_cells.size() +
                     first_cells.size());
    for (; have; have = next_line(line)) {
        int count = 0;
        const auto cell = [&](std::string_view c) {
            if (count == t.cols)
                throw CliError(place(t, number, t.cols + 1) + ": a value beyond the table's " +
                               std::to_string(t.cols) + " columns (line " + std::to_string(header_line) + ")");
            ++count;
            double v = 0.0;
            switch (parse_number(c, v)) {
                case CellKind::number:
                    t.values.push_back(v);
                    return;
                case CellKind::empty:
                    throw CliError(place(t, number, count) + ": an empty cell; every value must be given");
                case CellKind::missing:
                    throw CliError(place(t, number, count) + ": \"NA\", a missing value; every value must be given");
                case CellKind::not_finite:
                    throw CliError(place(t, number, count) + ": found \"" + shown(c) +
                                   "\", which is not a finite number");
                case CellKind::text:
                    throw CliError(place(t, number, count) + ": expected a number, found \"" + shown(c) + "\"");
            }
        };
        if (line.find('"') != std::string_view::npos) {
            unquoted = split(line, t.separator);
            for (const std::string& c : unquoted) cell(c);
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
        t.lines.push_back(number);
        ++t.rows;
    }
    return t;
}

Table read_table(const std::string& path, HeaderMode header) {
    return parse_table(read_file(path), path, header);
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
    std::vector<int> chosen;  // 0-based table columns
    for (const std::string& item : layout.columns) {
        const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            long long c = 0;
            const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), c);
            if (ec != std::errc() || end != item.data() + item.size() || c < 1 || c > table.cols)
                throw CliError("--columns: column " + item + " is outside 1 to " +
                               std::to_string(table.cols) + " (the columns of " + table.file + ")");
            chosen.push_back(static_cast<int>(c - 1));
            continue;
        }
        int found = -1;
        for (int c = 0; c < static_cast<int>(table.names.size()); ++c)
            if (table.names[c] == item) {
                found = c;
                break;
            }
        if (found < 0) {
            if (table.names.empty())
                throw CliError("--columns: no column named \"" + item + "\": " + table.file +
                               " has no row of column names (give column numbers)");
            throw CliError("--columns: no column named \"" + item + "\" in " + table.file);
        }
        chosen.push_back(found);
    }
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
