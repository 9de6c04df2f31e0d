// The table of requests and their verdicts (tests/rules/requests.txt), as
// rows of the verdict and each front end's words for the same request.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace torva_rules_test {

struct RequestRow {
    int line = 0;            // in the file, for messages
    std::string verdict;     // "ok" or the field of the first broken rule
    std::vector<std::string> library, command_line, estimator;  // words; empty: "-"
};

inline std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

inline std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    if (out.size() == 1 && out[0] == "-") out.clear();
    return out;
}

inline std::vector<RequestRow> request_table() {
    std::istringstream in(torva_e2e::slurp(torva_e2e::source_root() / "tests" / "rules" / "requests.txt"));
    std::vector<RequestRow> rows;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
        std::vector<std::string> cells;
        std::istringstream cs(line);
        for (std::string c; std::getline(cs, c, '|');) cells.push_back(trimmed(c));
        if (cells.size() != 4) throw std::runtime_error("requests.txt, line " + std::to_string(number) +
                                                        ": expected 4 cells separated by |");
        rows.push_back({number, cells[0], words(cells[1]), words(cells[2]), words(cells[3])});
    }
    return rows;
}

}  // namespace torva_rules_test
