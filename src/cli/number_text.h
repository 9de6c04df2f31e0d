// Numbers as text for the command line's messages and CSV files: the shortest
// decimal form that reads back as the same double ("NaN", "Inf", "-Inf" for
// the values that are not finite).
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace torva::cli {

inline std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace torva::cli
