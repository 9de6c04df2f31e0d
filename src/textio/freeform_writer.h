// Free-form output records: a line starts with one blank, items are separated
// by one blank except that a text item directly after another text item is
// joined to it; integers are written shortest, reals as the shortest decimal
// that reads back as the same double (format_real). An empty record is an empty line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torva {

// Shortest round-trip decimal with a decimal point: plain notation for
// 1e-7 <= |v| < 1e6 (and for 0), mantissa with "E+ee" exponent otherwise;
// "NaN", "Infinity", "-Infinity" for the non-finite values.
std::string format_real(double v);
// The same written to out[0, kRealChars); returns the end of what it wrote.
constexpr int kRealChars = 48;
char* format_real_to(char* out, double v);

class Record {
public:
    Record& operator<<(std::string_view text);
    Record& operator<<(const char* text) { return *this << std::string_view(text); }
    Record& operator<<(const std::string& text) { return *this << std::string_view(text); }
    Record& operator<<(char c) { return *this << std::string_view(&c, 1); }  // a text item
    Record& operator<<(int v) { return integer(v); }
    Record& operator<<(long v) { return integer(v); }
    Record& operator<<(long long v) { return integer(v); }
    Record& operator<<(double v);
    Record& operator<<(std::span<const double> values);
    Record& integer(std::int64_t v);

    // The line without its terminating newline.
    const std::string& str() const { return buf_; }
    // Empty again, as a new record (its storage kept for the next line).
    void clear() {
        buf_.clear();
        last_ = Last::none;
    }

private:
    enum class Last { none, text, number };
    void separate(Last next);
    std::string buf_;
    Last last_ = Last::none;
};

}  // namespace torva
