#include "textio/freeform_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <type_traits>
#include <string>
#include <vector>

#include "textio/units.h"

namespace torva {
namespace {

inline bool is_sep(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::size_t kChunk = std::size_t{1} << 16;

// The values (tokens) in text[from, len).
long tokens_in(const char* text, std::size_t from, std::size_t len) {
    long n = 0;
    bool in_token = false;
    for (std::size_t k = from; k < len; ++k) {
        const bool sep = is_sep(text[k]);
        if (!sep && !in_token) ++n;
        in_token = !sep;
    }
    return n;
}

std::string describe(std::string_view what, long index, long count, bool integer) {
    std::string s;
    if (count > 0) {
        s = (integer ? "integer value " : "value ") + std::to_string(index + 1) + " of " +
            std::to_string(count) + " of ";
        s.append(what);
    } else {
        s = integer ? "an integer for " : "a number for ";
        s.append(what);
    }
    return s;
}

// Parses a free-form real: optional sign, digits with an optional point,
// an optional exponent introduced by E, e, D or d. Only finite values pass.
bool parse_real(std::string_view tok, double& out) {
    const bool plus = !tok.empty() && tok[0] == '+';
    if (plus) tok.remove_prefix(1);
    if (tok.empty()) return false;
    const std::size_t lead = tok[0] == '-' ? 1 : 0;
    if ((plus && lead) || lead >= tok.size()) return false;
    const char first = tok[lead];
    if (!(first == '.' || (first >= '0' && first <= '9'))) return false;  // no "nan", "inf"
    // A token that reads whole holds no D exponent (from_chars stops at one).
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) return std::isfinite(out);
    std::size_t d = lead;
    while (d < tok.size() && tok[d] != 'd' && tok[d] != 'D') ++d;
    if (d == tok.size()) return false;
    std::string tmp(tok);
    tmp[d] = 'e';
    r = std::from_chars(tmp.data(), tmp.data() + tmp.size(), out);
    return r.ec == std::errc() && r.ptr == tmp.data() + tmp.size() && std::isfinite(out);
}

// A token that spells a number outside the finite doubles: "nan", "inf",
// "infinity" (any case, with a sign) or a value too large, such as 1e999.
bool names_non_finite(std::string_view tok) {
    std::string t(tok);
    for (char& c : t)
        if (c == 'd' || c == 'D') c = 'e';
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && !t.empty() && !std::isfinite(v);
}

bool parse_int(std::string_view tok, int& out) {
    if (!tok.empty() && tok[0] == '+') tok.remove_prefix(1);
    if (tok.empty()) return false;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

}  // namespace

FreeReader::FreeReader(std::FILE* fp, std::string source, bool owns)
    : fp_(fp), source_(std::move(source)), owns_(owns), console_(fp == stdin) {}

FreeReader::~FreeReader() {
    close();
    std::free(buf_);
    std::free(chunk_);
}

bool FreeReader::open(const std::string& path) {
    close();
    console_ = false;
    source_ = path;
    len_ = pos_ = 0;
    chunk_len_ = chunk_pos_ = 0;
    line_no_ = 0;
    counting_ = false;
    // Opened without waiting, so that a pipe without a writer is refused
    // rather than waited for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fp_ = ::fdopen(fd, "r");
    if (!fp_) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    owns_ = true;
    return true;
}

void FreeReader::close() {
    if (fp_ && owns_) std::fclose(fp_);
    if (owns_) fp_ = nullptr;
    owns_ = false;
}

bool FreeReader::refill() {
    if (!chunk_) {
        chunk_ = static_cast<char*>(std::malloc(kChunk));
        if (!chunk_) throw std::bad_alloc();
    }
    chunk_pos_ = 0;
    if (console_) {
        std::size_t n = 0;
        for (int c; n < kChunk && (c = getc_unlocked(fp_)) != EOF;) {
            chunk_[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        chunk_len_ = n;
    } else {
        chunk_len_ = std::fread(chunk_, 1, kChunk, fp_);
    }
    return chunk_len_ > 0;
}

FreeReader::Line FreeReader::next_line() {
    if (!fp_) return Line::end;
    if (console_) units::flush(kConsole);
    len_ = pos_ = 0;
    bool any = false;
    for (;;) {
        if (chunk_pos_ == chunk_len_ && !refill()) break;
        any = true;
        const char* start = chunk_ + chunk_pos_;
        const std::size_t avail = chunk_len_ - chunk_pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : avail;
        if (len_ + take > line_limit_) {
            len_ = 0;
            return Line::too_long;
        }
        if (len_ + take + 1 > cap_) {
            const std::size_t cap = std::max({cap_ * 2, len_ + take + 1, std::size_t{256}});
            char* p = static_cast<char*>(std::realloc(buf_, cap));
            if (!p) throw std::bad_alloc();
            buf_ = p;
            cap_ = cap;
        }
        std::memcpy(buf_ + len_, start, take);
        len_ += take;
        chunk_pos_ += take + (nl ? 1 : 0);
        if (nl) break;
    }
    if (!any) return Line::end;
    ++line_no_;
    while (len_ > 0 && (buf_[len_ - 1] == '\n' || buf_[len_ - 1] == '\r')) --len_;
    if (counting_) {
        if (count_.first == 0) count_.first = line_no_;
        count_.last = line_no_;
        if (tokens_in(buf_, 0, len_) == count_values_) count_.one_matches = true;
    }
    return Line::ok;
}

void FreeReader::fail_long(const std::string& expected) {
    throw InputError(source_ + ", line " + std::to_string(line_no_ + 1) + ": expected " + expected +
                     ", but the line is longer than " + std::to_string(line_limit_) + " characters");
}

void FreeReader::count_lines(long values) {
    counting_ = true;
    count_values_ = values;
    count_ = LineCount{};
}

FreeReader::LineCount FreeReader::stop_line_count() {
    counting_ = false;
    return count_;
}

long FreeReader::count_rest() {
    counting_ = false;
    long n = skipped_tail_ + tokens_in(buf_, pos_, len_);
    skipped_tail_ = 0;
    pos_ = len_;
    while (next_line() == Line::ok) n += tokens_in(buf_, 0, len_);
    pos_ = len_;
    return n;
}

void FreeReader::fail(std::string_view what, long index, long count, bool integer,
                      std::string_view found) {
    std::string msg = source_ + ", line " + std::to_string(found.data() ? line_no_ : line_no_ + 1) +
                      ": expected " + describe(what, index, count, integer);
    if (found.data()) {
        // Shown as a short, printable excerpt, so that the message stays one
        // readable line whatever the file holds.
        constexpr std::size_t kShown = 40;
        msg += ", found \"";
        for (std::size_t k = 0; k < found.size() && k < kShown; ++k) {
            const unsigned char c = static_cast<unsigned char>(found[k]);
            msg += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        }
        if (found.size() > kShown) msg += "...";
        msg += "\"";
        if (!integer && names_non_finite(found)) msg += ", which is not a finite number";
    } else {
        msg += ", but the input ended";
    }
    throw InputError(msg);
}

void FreeReader::begin_statement() {
    // The previous statement's line is finished: its remainder is skipped.
    pos_ = len_ = 0;
    skipped_tail_ = 0;
}

std::string_view FreeReader::next_token(std::string_view what, long index, long count,
                                        bool integer) {
    for (;;) {
        while (pos_ < len_ && is_sep(buf_[pos_])) ++pos_;
        if (pos_ < len_) break;
        const Line got = next_line();
        if (got == Line::too_long) fail_long(describe(what, index, count, integer));
        if (got == Line::end) fail(what, index, count, integer, std::string_view());
    }
    std::size_t start = pos_;
    while (pos_ < len_ && !is_sep(buf_[pos_])) ++pos_;
    return std::string_view(buf_ + start, pos_ - start);
}

int FreeReader::read_int(std::string_view what) {
    begin_statement();
    std::string_view tok = next_token(what, 0, 0, true);
    int v;
    if (!parse_int(tok, v)) fail(what, 0, 0, true, tok);
    return v;
}

double FreeReader::read_real(std::string_view what) {
    begin_statement();
    std::string_view tok = next_token(what, 0, 0, false);
    double v;
    if (!parse_real(tok, v)) fail(what, 0, 0, false, tok);
    return v;
}

void FreeReader::read_ints(std::span<int> values, std::string_view what) {
    begin_statement();
    const long count = static_cast<long>(values.size());
    for (long k = 0; k < count; ++k) {
        std::string_view tok = next_token(what, k, count, true);
        if (!parse_int(tok, values[k])) fail(what, k, count, true, tok);
    }
}

void FreeReader::read_reals(std::span<double> values, std::string_view what) {
    begin_statement();
    const long count = static_cast<long>(values.size());
    for (long k = 0; k < count; ++k) {
        std::string_view tok = next_token(what, k, count, false);
        if (!parse_real(tok, values[k])) fail(what, k, count, false, tok);
    }
}

void FreeReader::read_reals(std::span<double> values, std::string_view what,
                            const SideBySide& side) {
    begin_statement();
    if (!read_in_pieces(values, what, side)) read_reals(values, what);
}

void FreeReader::read_ints(std::span<int> values, std::string_view what, const SideBySide& side) {
    begin_statement();
    if (!read_in_pieces(values, what, side)) read_ints(values, what);
}

namespace {

// Pieces per thread of each window, and the least bytes a thread reads of one.
constexpr int kPiecesPerThread = 4;
constexpr std::size_t kLeastRead = 4096;

bool parse_value(std::string_view tok, double& out) { return parse_real(tok, out); }
bool parse_value(std::string_view tok, int& out) { return parse_int(tok, out); }

// One piece of a window: whole lines [begin, end), and what one pass over
// it found: its values (parsed up to the first that does not parse), its
// lines and, when lines are counted, the first of them holding the counted
// number of values.
template <class T>
struct Piece {
    std::size_t begin = 0, end = 0;
    std::vector<T> values;
    long lines = 0;   // lines that end in it (or the last line, unterminated)
    long match = 0;   // the first line (1 for its first) holding the counted number of values, or 0
    long first_value = 0;  // index in the list of its first value
    long first_line = 0;   // number of its first line
    // The first value that did not parse, as its index within the piece
    // (-1: none), its line within the piece (1 for the first) and its text.
    long bad = -1, bad_line = 0;
    std::string_view bad_text;
};

// The values of text[pc.begin, pc.end) into pc, up to the first that does
// not parse; its lines, and the first holding `per_line` values (per_line
// < 0: not looked for).
template <class T>
void scan_piece(const char* text, Piece<T>& pc, long per_line) {
    pc.values.clear();
    pc.lines = pc.match = 0;
    pc.bad = -1;
    long on_line = 0;
    std::size_t c = pc.begin;
    while (c < pc.end) {
        const char ch = text[c];
        if (ch == '\n') {
            ++pc.lines;
            if (pc.match == 0 && on_line == per_line) pc.match = pc.lines;
            on_line = 0;
            ++c;
            continue;
        }
        if (is_sep(ch)) {
            ++c;
            continue;
        }
        const std::size_t b = c;
        while (c < pc.end && !is_sep(text[c])) ++c;
        ++on_line;
        const std::string_view tok(text + b, c - b);
        T v;
        if (!parse_value(tok, v)) {
            pc.bad = static_cast<long>(pc.values.size());
            pc.bad_line = pc.lines + 1;
            pc.bad_text = tok;
            return;
        }
        pc.values.push_back(v);
    }
    if (pc.end > pc.begin && text[pc.end - 1] != '\n') {
        ++pc.lines;
        if (pc.match == 0 && on_line == per_line) pc.match = pc.lines;
    }
}

// Where a list ends in a piece, after its `taken` values: the line of the
// last one (within the piece, 1 for its first), the position where the line
// after it starts, the values after the last one on its line, and the first
// line up to the last one's holding `per_line` values (0: none).
struct ListEnd {
    long line = 0;
    std::size_t after = 0;
    long tail = 0;
    long match = 0;
};

template <class T>
ListEnd end_of_list(const char* text, const Piece<T>& pc, long taken, long per_line) {
    ListEnd e;
    long seen = 0, lines = 0, on_line = 0;
    std::size_t c = pc.begin;
    while (seen < taken) {
        if (text[c] == '\n') {
            ++lines;
            if (e.match == 0 && on_line == per_line) e.match = lines;
            on_line = 0;
        }
        if (is_sep(text[c])) {
            ++c;
            continue;
        }
        while (c < pc.end && !is_sep(text[c])) ++c;
        ++seen;
        ++on_line;
    }
    e.line = lines + 1;
    const char* nl = static_cast<const char*>(std::memchr(text + c, '\n', pc.end - c));
    e.after = nl ? static_cast<std::size_t>(nl - text) + 1 : pc.end;
    e.tail = tokens_in(text, c, e.after);
    if (e.match == 0 && on_line + e.tail == per_line) e.match = e.line;
    return e;
}

// Bytes [at, at + want) of the file into `to`; the bytes read (fewer only at
// its end, or where it cannot be read on, which the reading line by line
// takes for its end too).
std::size_t read_at(int fd, char* to, std::size_t want, off_t at) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd, to + got, want - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace

template <class T>
bool FreeReader::read_in_pieces(std::span<T> values, std::string_view what, const SideBySide& side) {
    constexpr bool integer = std::is_same_v<T, int>;
    const long count = static_cast<long>(values.size());
    if (console_ || fp_ == nullptr || side.team < 1 || !side.run || values.empty() ||
        values.size() < pieces_from_ || line_limit_ < window_)
        return false;
    // The bytes read ahead by the line reader are read again from the file.
    const std::size_t unread = chunk_len_ - chunk_pos_;
    off_t offset = ::ftello(fp_);  // file position of the window's first byte
    if (offset < 0) return false;
    offset -= static_cast<off_t>(unread);
    if (::fseeko(fp_, offset, SEEK_SET) != 0) return false;
    chunk_len_ = chunk_pos_ = 0;
    // A file is read with one read per thread at its own position, so that
    // the copies and the first touches of the window's pages are made side
    // by side; a stream without a descriptor (in memory) is read in turn.
    const int fd = ::fileno(fp_);
    const long per_line = counting_ ? count_values_ : -1;
    const long first_line = line_no_ + 1;
    bool matched = false;  // counting lines: a line of an earlier window matched
    // The window: not cleared, every byte of it is read before it is looked at.
    struct Window {
        char* text = nullptr;
        std::size_t cap = 0;
        ~Window() { std::free(text); }
    } window;
    std::size_t carry = 0;  // bytes of a line begun in the window before
    long done = 0;          // values of the list before the window
    long lines = line_no_;  // lines before the window
    bool eof = false;
    const int npieces = side.team * kPiecesPerThread;
    std::vector<Piece<T>> pieces(static_cast<std::size_t>(npieces));
    std::vector<std::size_t> got(static_cast<std::size_t>(side.team));
    for (;;) {
        if (carry + window_ > window.cap) {
            const std::size_t cap = std::max(carry + window_, window.cap * 2);
            char* p = static_cast<char*>(std::realloc(window.text, cap));
            if (!p) throw std::bad_alloc();
            window.text = p;
            window.cap = cap;
        }
        char* text = window.text;
        const off_t from = offset + static_cast<off_t>(carry);
        std::size_t size = carry;
        if (fd >= 0) {
            const int shares = static_cast<int>(
                std::clamp<std::size_t>(window_ / kLeastRead, 1, static_cast<std::size_t>(side.team)));
            const std::size_t share = (window_ + shares - 1) / shares;
            auto want = [&](int t) {
                const std::size_t b = std::min(window_, static_cast<std::size_t>(t) * share);
                return std::pair(b, std::min(window_, b + share) - b);
            };
            std::atomic<int> next{0};
            side.run(shares, [&](int) {
                for (int t; (t = next.fetch_add(1, std::memory_order_relaxed)) < shares;) {
                    const auto [b, n] = want(t);
                    got[static_cast<std::size_t>(t)] =
                        read_at(fd, text + carry + b, n, from + static_cast<off_t>(b));
                }
            });
            // Up to the first share that came short: the file ends there.
            for (int t = 0; t < shares && !eof; ++t) {
                size += got[static_cast<std::size_t>(t)];
                eof = got[static_cast<std::size_t>(t)] < want(t).second;
            }
        } else {
            const std::size_t n = std::fread(text + carry, 1, window_, fp_);
            size += n;
            eof = n < window_;
        }
        // Only the window's first line can be longer than a window.
        const char* first_nl = static_cast<const char*>(std::memchr(text, '\n', size));
        if ((first_nl ? static_cast<std::size_t>(first_nl - text) : size) > line_limit_) {
            line_no_ = lines;
            fail_long(describe(what, done, count, integer));
        }
        std::size_t end = size;
        if (!eof) {
            const char* nl = static_cast<const char*>(memrchr(text, '\n', size));
            if (!nl) {  // a line longer than the window
                carry = size;
                continue;
            }
            end = static_cast<std::size_t>(nl - text) + 1;
        }
        // Pieces of about equal size, each ending at a line end.
        int np = 0;
        for (std::size_t at = 0; at < end && np < npieces; ++np) {
            std::size_t cut =
                np + 1 == npieces ? end : std::min(end, at + std::max<std::size_t>(1, end / npieces));
            if (cut < end) {
                const char* nl = static_cast<const char*>(std::memchr(text + cut - 1, '\n', end - (cut - 1)));
                cut = nl ? static_cast<std::size_t>(nl - text) + 1 : end;
            }
            pieces[static_cast<std::size_t>(np)].begin = at;
            pieces[static_cast<std::size_t>(np)].end = cut;
            at = cut;
        }
        // The values, lines and matching lines of every piece.
        std::atomic<int> next{0};
        if (np > 0) side.run(std::min(side.team, np), [&](int) {
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < np;)
                scan_piece(text, pieces[static_cast<std::size_t>(k)], per_line);
        });
        // Where each piece's values go, up to the piece the list ends in or
        // the first value that does not parse.
        long value = done, line = lines;
        int last = -1;  // the piece the list ends in
        for (int k = 0; k < np; ++k) {
            Piece<T>& pc = pieces[static_cast<std::size_t>(k)];
            pc.first_value = value;
            pc.first_line = line + 1;
            if (pc.bad >= 0 && value + pc.bad < count) {
                line_no_ = line + pc.bad_line;
                fail(what, value + pc.bad, count, integer, pc.bad_text);
            }
            if (value + static_cast<long>(pc.values.size()) >= count) {
                last = k;
                break;
            }
            if (pc.match > 0) matched = true;
            value += static_cast<long>(pc.values.size());
            line += pc.lines;
        }
        const int filled = last >= 0 ? last + 1 : np;
        next.store(0, std::memory_order_relaxed);
        if (filled > 0) side.run(std::min(side.team, filled), [&](int) {
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < filled;) {
                const Piece<T>& pc = pieces[static_cast<std::size_t>(k)];
                const std::size_t n =
                    std::min<std::size_t>(pc.values.size(), static_cast<std::size_t>(count - pc.first_value));
                std::copy_n(pc.values.data(), n, values.data() + pc.first_value);
            }
        });
        if (last >= 0) {
            // The list ends in this piece: go on after its last value's line.
            const Piece<T>& pc = pieces[static_cast<std::size_t>(last)];
            const ListEnd e = end_of_list(text, pc, count - pc.first_value, per_line);
            if (counting_) {
                if (count_.first == 0) count_.first = first_line;
                count_.last = pc.first_line + e.line - 1;
                count_.one_matches = count_.one_matches || matched || e.match > 0;
            }
            skipped_tail_ = e.tail;
            line_no_ = pc.first_line + e.line - 1;
            pos_ = len_ = 0;
            if (::fseeko(fp_, offset + static_cast<off_t>(e.after), SEEK_SET) != 0)
                throw InputError(source_ + ", line " + std::to_string(line_no_) +
                                 ": the file could not be read on from here");
            return true;
        }
        done = value;
        lines = line;
        if (eof) {
            line_no_ = lines;
            fail(what, done, count, integer, std::string_view());
        }
        offset += static_cast<off_t>(end);
        carry = size - end;
        std::memmove(text, text + end, carry);
    }
}

void FreeReader::read_reals_counted(std::span<double> values, long count, std::string_view what) {
    begin_statement();
    const long kept = static_cast<long>(values.size());
    double unused = 0.0;
    for (long k = 0; k < count; ++k) {
        std::string_view tok = next_token(what, k, count, false);
        double& v = k < kept ? values[static_cast<std::size_t>(k)] : unused;
        if (!parse_real(tok, v)) fail(what, k, count, false, tok);
    }
}

void FreeReader::append_ints(std::vector<int>& out, long count, std::string_view what) {
    begin_statement();
    for (long k = 0; k < count; ++k) {
        std::string_view tok = next_token(what, k, count, true);
        int v = 0;
        if (!parse_int(tok, v)) fail(what, k, count, true, tok);
        out.push_back(v);
    }
}

long long FreeReader::bytes_left() const {
    if (!fp_ || console_) return -1;
    const int fd = ::fileno(fp_);
    struct stat sb;
    if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return -1;
    const off_t at = ::ftello(fp_);
    if (at < 0) return -1;
    const long long done = static_cast<long long>(at) - static_cast<long long>(chunk_len_ - chunk_pos_);
    return std::max(0LL, static_cast<long long>(sb.st_size) - done);
}

std::string FreeReader::read_name(std::string_view what) {
    begin_statement();
    const Line got = next_line();
    if (got == Line::too_long) fail_long(std::string(what));
    if (got == Line::end) {
        throw InputError(source_ + ", line " + std::to_string(line_no_ + 1) + ": expected " +
                         std::string(what) + ", but the input ended");
    }
    std::string s(buf_, len_);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    pos_ = len_;
    return s;
}

std::string FreeReader::read_word(std::string_view what, std::size_t width) {
    begin_statement();
    for (;;) {
        while (pos_ < len_ && is_sep(buf_[pos_])) ++pos_;
        if (pos_ < len_) break;
        const Line got = next_line();
        if (got == Line::too_long) fail_long(std::string(what));
        if (got == Line::end) {
            throw InputError(source_ + ", line " + std::to_string(line_no_ + 1) + ": expected " +
                             std::string(what) + ", but the input ended");
        }
    }
    std::size_t start = pos_;
    std::string word;
    if (buf_[pos_] == '\'' || buf_[pos_] == '"') {
        const char q = buf_[pos_++];
        start = pos_;
        while (pos_ < len_ && buf_[pos_] != q) ++pos_;
        word.assign(buf_ + start, pos_ - start);
    } else {
        while (pos_ < len_ && !is_sep(buf_[pos_])) ++pos_;
        word.assign(buf_ + start, pos_ - start);
    }
    if (word.size() > width) word.resize(width);
    return word;
}

}  // namespace torva
