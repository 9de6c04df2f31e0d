// Helpers of the library tests: the numbers of a free-form file, the lines of
// a text, a line sink that keeps every unit's lines, and the data of an
// end-to-end case folder as a Dataset.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_binary.h"
#include "torva/torva.h"

namespace torva_library_test {

namespace fs = std::filesystem;

inline fs::path cases_dir() { return torva_e2e::source_root() / "tests" / "e2e" / "cases"; }
inline fs::path examples_dir() { return torva_e2e::source_root() / "examples"; }

// Every number of a free-form file (blanks, tabs, commas and line ends separate them).
inline std::vector<double> numbers(const fs::path& path) {
    std::string text = torva_e2e::slurp(path);
    for (char& c : text)
        if (c == ',') c = ' ';
    std::istringstream in(text);
    std::vector<double> out;
    for (std::string token; in >> token;) out.push_back(std::strtod(token.c_str(), nullptr));
    return out;
}

using torva::testing::lines_of;

// The lines after the first empty one (a report without its header).
inline std::vector<std::string> after_header(const std::vector<std::string>& all) {
    std::size_t k = 0;
    while (k < all.size() && !all[k].empty()) ++k;
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, all.size())),
                                    all.end());
}

// The lines after the first that equals `mark`.
inline std::vector<std::string> after_line(const std::vector<std::string>& all, std::string_view mark) {
    std::size_t k = 0;
    while (k < all.size() && all[k] != mark) ++k;
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, all.size())),
                                    all.end());
}

// Keeps the lines of every stream, in order.
struct LineLog {
    std::map<torva::Stream, std::vector<std::string>> streams;
    torva::LineSink sink() {
        return [this](torva::Stream stream, std::string_view line) { streams[stream].emplace_back(line); };
    }
    const std::vector<std::string>& operator[](torva::Stream stream) { return streams[stream]; }
};

// n observations of p of the file's `columns` values each (0-based picks, or
// all when empty), from the start of `values`; `used` receives how many values they took.
inline torva::Dataset dataset(const std::vector<double>& values, int n, int columns,
                              const std::vector<int>& pick, std::size_t& used) {
    torva::Dataset d;
    d.n = n;
    d.p = pick.empty() ? columns : static_cast<int>(pick.size());
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < d.p; ++k)
            d.x.push_back(values[static_cast<std::size_t>(j) * columns +
                                 static_cast<std::size_t>(pick.empty() ? k : pick[static_cast<std::size_t>(k)])]);
    used = static_cast<std::size_t>(n) * columns;
    return d;
}

}  // namespace torva_library_test
