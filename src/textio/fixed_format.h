// Fixed-layout output from a layout literal such as "(2X,I5,8X,4(F15.12,2X))":
// nX, A / Aw, Iw, Fw.d, Ew.d, Gw.d, quoted text, slashes, repeat counts and
// groups. When values outnumber the fields, output goes on in a new line from
// the last parenthesised group (with its repeat count), or from the start of
// the layout when it has none. A value too wide for its field gives asterisks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace torva {

struct FmtItem {
    enum class Kind { integer, real, text };
    FmtItem(int v) : kind(Kind::integer), i(v) {}
    FmtItem(long v) : kind(Kind::integer), i(v) {}
    FmtItem(long long v) : kind(Kind::integer), i(v) {}
    FmtItem(double v) : kind(Kind::real), d(v) {}
    FmtItem(const char* s) : kind(Kind::text), s(s) {}
    FmtItem(std::string v) : kind(Kind::text), s(std::move(v)) {}
    Kind kind;
    std::int64_t i = 0;
    double d = 0.0;
    std::string s;
};

// The formatted lines, each ended by '\n'.
std::string format_fixed(std::string_view layout, std::span<const FmtItem> items);
std::string format_fixed(std::string_view layout, std::initializer_list<FmtItem> items);

// Single fields, also used on their own.
std::string edit_i(std::int64_t v, int w);
std::string edit_f(double v, int w, int d);
std::string edit_e(double v, int w, int d);
std::string edit_g(double v, int w, int d);

// Writes the formatted lines to an output unit.
void put_fixed(int unit, std::string_view layout, std::initializer_list<FmtItem> items);
void put_fixed(int unit, std::string_view layout, std::span<const FmtItem> items);
// A list of integers under one layout (for example the implied grouping).
std::string format_fixed_ints(std::string_view layout, std::span<const int> values);
void put_fixed_ints(int unit, std::string_view layout, std::span<const int> values);

// The values one line of `layout` takes when every line goes through the
// whole layout again (no group, no slash), so that the lines of a list cut
// after a multiple of it are the lines of the whole list; 0 otherwise.
int fixed_items_per_line(std::string_view layout);

}  // namespace torva
