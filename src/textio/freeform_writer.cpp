#include "textio/freeform_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace torva {

std::string format_real(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    const double a = std::fabs(v);
    char buf[64];
    if (a == 0.0 || (a >= 1e-7 && a < 1e6)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    if (mant.find('.') == std::string::npos) mant += ".0";
    const int expo = std::stoi(s.substr(e + 1));
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "E%c%02d", expo < 0 ? '-' : '+', expo < 0 ? -expo : expo);
    return mant + ebuf;
}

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
    buf_ += format_real(v);
    return *this;
}

Record& Record::operator<<(std::span<const double> values) {
    for (double v : values) *this << v;
    return *this;
}

}  // namespace torva
