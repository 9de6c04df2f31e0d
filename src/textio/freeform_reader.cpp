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
    std::size_t d = lead;
    while (d < tok.size() && tok[d] != 'd' && tok[d] != 'D') ++d;
    if (d == tok.size()) {
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
        return r.ec == std::errc() && r.ptr == tok.data() + tok.size() && std::isfinite(out);
    }
    std::string tmp(tok);
    tmp[d] = 'e';
    auto r = std::from_chars(tmp.data(), tmp.data() + tmp.size(), out);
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
    if (!read_reals_in_pieces(values, what, side)) read_reals(values, what);
}

namespace {

// Lists shorter than this are read line by line.
constexpr std::size_t kPiecesFrom = std::size_t{1} << 15;
// Bytes of the file taken at a time, and pieces per thread of each.
constexpr std::size_t kWindowBytes = std::size_t{16} << 20;
constexpr int kPiecesPerThread = 4;

// One piece of a window: whole lines [begin, end).
struct Piece {
    std::size_t begin = 0, end = 0;
    long lines = 0;   // lines that end in it (or the last line, unterminated)
    long tokens = 0;
    long first_value = 0;  // index of its first token in the list
    long first_line = 0;   // number of its first line
    // The first value that did not parse: its index, line and text.
    long bad = -1, bad_line = 0;
    std::string_view bad_text;
    // The line of the list's last value, where the line after it starts, and
    // the values on that line after the last one.
    long last_line = 0;
    std::size_t after_last = 0;
    long tail = 0;
    // Counting lines: the first of its lines (1 for its first) holding the
    // counted number of values, 0 when none does.
    long match = 0;
};

}  // namespace

bool FreeReader::read_reals_in_pieces(std::span<double> values, std::string_view what,
                                      const SideBySide& side) {
    const long count = static_cast<long>(values.size());
    if (console_ || fp_ == nullptr || side.team <= 1 || !side.run ||
        values.size() < kPiecesFrom || line_limit_ < kWindowBytes)
        return false;
    // The bytes read ahead by the line reader go back to the file first.
    const std::size_t unread = chunk_len_ - chunk_pos_;
    off_t start = ::ftello(fp_);
    if (start < 0) return false;
    start -= static_cast<off_t>(unread);
    if (unread > 0 && ::fseeko(fp_, start, SEEK_SET) != 0) return false;
    chunk_len_ = chunk_pos_ = 0;
    const long first_line = line_no_ + 1;
    bool matched = false;  // counting lines: a line of an earlier window matched
    std::string window;
    long done = 0;         // values of the list before the window
    long lines = line_no_; // lines before the window
    off_t offset = start;  // file position of the window's first byte
    bool eof = false;
    const int npieces = side.team * kPiecesPerThread;
    std::vector<Piece> pieces;
    for (;;) {
        const std::size_t carry = window.size();
        window.resize(carry + kWindowBytes);
        const std::size_t got = std::fread(window.data() + carry, 1, kWindowBytes, fp_);
        window.resize(carry + got);
        if (got < kWindowBytes) eof = true;
        // Only the window's first line can be longer than a window.
        const std::size_t first_nl = window.find('\n');
        if ((first_nl == std::string::npos ? window.size() : first_nl) > line_limit_) {
            line_no_ = lines;
            fail_long(describe(what, done, count, false));
        }
        std::size_t end = window.size();
        if (!eof) {
            const std::size_t nl = window.rfind('\n');
            if (nl == std::string::npos) continue;  // a line longer than the window
            end = nl + 1;
        }
        // Pieces of about equal size, each ending at a line end.
        pieces.clear();
        for (std::size_t at = 0; at < end;) {
            std::size_t cut = std::min(end, at + std::max<std::size_t>(1, end / npieces));
            if (cut < end) {
                const std::size_t nl = window.find('\n', cut - 1);
                cut = nl == std::string::npos || nl + 1 > end ? end : nl + 1;
            }
            Piece pc;
            pc.begin = at;
            pc.end = cut;
            pieces.push_back(pc);
            at = cut;
        }
        const char* text = window.data();
        const int np = static_cast<int>(pieces.size());
        // Lines and values of every piece.
        std::atomic<int> next{0};
        side.run(std::min(side.team, np), [&](int) {
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < np;) {
                Piece& pc = pieces[static_cast<std::size_t>(k)];
                bool in_token = false;
                long on_line = 0;
                for (std::size_t c = pc.begin; c < pc.end; ++c) {
                    const bool sep = is_sep(text[c]);
                    if (!sep && !in_token) {
                        ++pc.tokens;
                        ++on_line;
                    }
                    in_token = !sep;
                    if (text[c] == '\n') {
                        ++pc.lines;
                        if (counting_ && pc.match == 0 && on_line == count_values_) pc.match = pc.lines;
                        on_line = 0;
                    }
                }
                if (pc.end > pc.begin && text[pc.end - 1] != '\n') {
                    ++pc.lines;
                    if (counting_ && pc.match == 0 && on_line == count_values_) pc.match = pc.lines;
                }
            }
        });
        long value = done, line = lines;
        for (Piece& pc : pieces) {
            pc.first_value = value;
            pc.first_line = line + 1;
            value += pc.tokens;
            line += pc.lines;
        }
        // The values themselves, each piece the tokens of the list it holds.
        next.store(0, std::memory_order_relaxed);
        side.run(std::min(side.team, np), [&](int) {
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < np;) {
                Piece& pc = pieces[static_cast<std::size_t>(k)];
                if (pc.first_value >= count) continue;
                long v = pc.first_value, ln = pc.first_line;
                std::size_t c = pc.begin;
                while (c < pc.end && v < count) {
                    if (text[c] == '\n') ++ln;
                    if (is_sep(text[c])) {
                        ++c;
                        continue;
                    }
                    const std::size_t b = c;
                    while (c < pc.end && !is_sep(text[c])) ++c;
                    const std::string_view tok(text + b, c - b);
                    if (!parse_real(tok, values[static_cast<std::size_t>(v)])) {
                        pc.bad = v;
                        pc.bad_line = ln;
                        pc.bad_text = tok;
                        break;
                    }
                    if (++v == count) {
                        pc.last_line = ln;
                        const std::size_t nl = window.find('\n', c);
                        pc.after_last = nl == std::string::npos || nl >= pc.end ? pc.end : nl + 1;
                        pc.tail = tokens_in(text, c, pc.after_last);
                    }
                }
            }
        });
        for (const Piece& pc : pieces) {
            if (pc.bad >= 0) {
                line_no_ = pc.bad_line;
                fail(what, pc.bad, count, false, pc.bad_text);
            }
            // Every line of a piece before the one the list ends in is read;
            // of that one, the lines up to the last value's.
            const bool ends_here = pc.first_value < count && pc.first_value + pc.tokens >= count;
            if (pc.match > 0 && (!ends_here || pc.first_line + pc.match - 1 <= pc.last_line)) matched = true;
            if (ends_here) {
                // The list ends in this piece: go on after its last line.
                if (counting_) {
                    if (count_.first == 0) count_.first = first_line;
                    count_.last = pc.last_line;
                    count_.one_matches = count_.one_matches || matched;
                }
                skipped_tail_ = pc.tail;
                line_no_ = pc.last_line;
                pos_ = len_ = 0;
                if (::fseeko(fp_, offset + static_cast<off_t>(pc.after_last), SEEK_SET) != 0)
                    throw InputError(source_ + ", line " + std::to_string(line_no_) +
                                     ": the file could not be read on from here");
                return true;
            }
        }
        done = value;
        lines = line;
        if (eof) {
            line_no_ = lines;
            fail(what, done, count, false, std::string_view());
        }
        offset += static_cast<off_t>(end);
        window.erase(0, end);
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
