/*
 * Formats numbers as text and builds output lines from them. Each single-item append first calls
 * separate, which settles the blank from the kind of the item before, then adds its characters to
 * the same buffer. Reals pass through format_real_to, which writes no terminating null, so callers
 * rely on the returned end.
 */
#include "textio/freeform_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace torva {

char* format_real_to(char* out, double v) {
    // Returns the end of the copy but leaves out where it was; a further piece needs out =
    // put(...).
    auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    };
    if (std::isnan(v)) return put("NaN");
    if (std::isinf(v)) return put(v > 0 ? "Infinity" : "-Infinity");
    const double a = std::fabs(v);
    if (a == 0.0 || (a >= 1e-7 && a < 1e6)) {
        char* end = std::to_chars(out, out + kRealChars, v, std::chars_format::fixed).ptr;
        // Whole values come without a point: 3 gives "3", completed to "3.0".
        if (!std::memchr(out, '.', static_cast<std::size_t>(end - out))) {
            *end++ = '.';
            *end++ = '0';
        }
        return end;
    }
    // m[.mmm]e[+-]dd[d] as m.mmmE[+-]dd[d]: the exponent, at least two digits
    // with its sign, as to_chars writes it.
    char buf[kRealChars];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
    out = put(std::string_view(buf, static_cast<std::size_t>(e - buf)));
    // For 1e6, "1e+06" has the mantissa "1", so the result is "1.0E+06".
    if (!std::memchr(buf, '.', static_cast<std::size_t>(e - buf))) out = put(".0");
    *out++ = 'E';
    return put(std::string_view(e + 1, static_cast<std::size_t>(end - e - 1)));
}

std::string format_real(double v) {
    char buf[kRealChars];
    return std::string(buf, format_real_to(buf, v));
}

// Appending "a", "b", 3 gives " ab 3".
void Record::separate(Last next) {
    if (last_ == Last::none) {
        buf_ += ' ';
    } else if (!(last_ == Last::text && next == Last::text)) {
        buf_ += ' ';
    }
    last_ = next;
}

Record& Record::operator<<(std::string_view text) {
    separate(Last::text);
    buf_.append(text);
    return *this;
}

Record& Record::integer(std::int64_t v) {
    separate(Last::number);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    buf_.append(buf, r.ptr);
    return *this;
}

Record& Record::operator<<(double v) {
    separate(Last::number);
    char buf[kRealChars];
    buf_.append(buf, format_real_to(buf, v));
    return *this;
}

Record& Record::operator<<(std::span<const double> values) {
    // An empty span adds nothing, not even a blank.
    for (double v : values) *this << v;
    return *this;
}

}  // namespace torva
