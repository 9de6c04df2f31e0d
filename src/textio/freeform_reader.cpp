#include "textio/freeform_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "textio/units.h"

namespace torva {
namespace {

inline bool is_sep(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; }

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
}

bool FreeReader::open(const std::string& path) {
    close();
    fp_ = std::fopen(path.c_str(), "r");
    owns_ = fp_ != nullptr;
    console_ = false;
    source_ = path;
    len_ = pos_ = 0;
    line_no_ = 0;
    return fp_ != nullptr;
}

void FreeReader::close() {
    if (fp_ && owns_) std::fclose(fp_);
    if (owns_) fp_ = nullptr;
    owns_ = false;
}

bool FreeReader::next_line() {
    if (!fp_) return false;
    if (console_) units::flush(kConsole);
    ssize_t n = ::getline(&buf_, &cap_, fp_);
    if (n < 0) {
        len_ = pos_ = 0;
        return false;
    }
    ++line_no_;
    len_ = static_cast<std::size_t>(n);
    while (len_ > 0 && (buf_[len_ - 1] == '\n' || buf_[len_ - 1] == '\r')) --len_;
    pos_ = 0;
    return true;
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
}

std::string_view FreeReader::next_token(std::string_view what, long index, long count,
                                        bool integer) {
    for (;;) {
        while (pos_ < len_ && is_sep(buf_[pos_])) ++pos_;
        if (pos_ < len_) break;
        if (!next_line()) fail(what, index, count, integer, std::string_view());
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

std::string FreeReader::read_name(std::string_view what) {
    begin_statement();
    if (!next_line()) {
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
        if (!next_line()) {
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
