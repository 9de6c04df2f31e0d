/*
 * Reads the two kinds of start file, a partition and a set of parameters, from plain text. Both
 * readers split the file into tokens that remember their place, check the number of tokens first,
 * and then convert them one by one, throwing a CliError that names the line and value at fault.
 * Line breaks serve error messages only, so values may be spread over lines in any way.
 */
#include "cli/start_files.h"

#include <charconv>
#include <cmath>

#include "cli/cli_error.h"
#include "cli/table_reader.h"
#include "cli/text_shown.h"

namespace torva::cli {

namespace {

struct Token {
    std::string text;
    int line = 0;
    int column = 0;  // the value's number within its line
};

std::vector<Token> tokens(const std::string& text) {
    std::vector<Token> out;
    int line = 1, column = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            column = 0;
            ++i;
        } else if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            // Separators are skipped one at a time, so several in a row count as one and two
            // commas do not make an empty value.
            ++i;
        } else {
            std::size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != ',' && text[j] != '\r' &&
                   text[j] != '\n')
                ++j;
            // The column is raised before it is stored, so the first value of a line is number 1.
            out.push_back(Token{text.substr(i, j - i), line, ++column});
            i = j;
        }
    }
    return out;
}

std::string place(const std::string& file, const Token& t) {
    return file + ", line " + std::to_string(t.line) + ", value " + std::to_string(t.column);
}

std::string shown(const std::string& s) { return printable(s); }

std::vector<Token> read_tokens(const std::string& path, std::size_t expected, const std::string& what) {
    std::vector<Token> t = tokens(read_file(path));
    if (t.size() != expected)
        throw CliError(path + ": expected " + std::to_string(expected) + " " + what + ", found " +
                       std::to_string(t.size()));
    return t;
}

}  // namespace

std::vector<int> read_partition(const std::string& path, int n, int g) {
    const std::vector<Token> t =
        read_tokens(path, static_cast<std::size_t>(n), "labels (one per observation)");
    std::vector<int> labels;
    labels.reserve(t.size());
    for (const Token& k : t) {
        long long v = 0;
        const char* b = k.text.data();
        // std::from_chars does not accept a leading plus sign, so it is stepped over. A token has
        // at least one character, which makes reading *b valid.
        if (*b == '+') ++b;
        const auto [end, ec] = std::from_chars(b, k.text.data() + k.text.size(), v);
        // Parsing must use up the whole token: "2.5" stops at the point and is refused, and so is
        // a number too large for long long.
        if (ec != std::errc() || end != k.text.data() + k.text.size())
            throw CliError(place(path, k) + ": expected a whole-number label, found \"" + shown(k.text) + "\"");
        if (v < 1 || v > g)
            throw CliError(place(path, k) + ": label " + k.text + " is outside 1 to " + std::to_string(g));
        labels.push_back(static_cast<int>(v));
    }
    return labels;
}

StoredParameters read_parameters(const std::string& path, int g, int p) {
    const std::size_t P = static_cast<std::size_t>(p), G = static_cast<std::size_t>(g);
    // Means plus one triangle of the covariance matrix: p = 3 gives 3 + 6 = 9 values per
    // component, and g = 2 gives 2 * 9 + 2 = 20 in the file.
    const std::size_t per = P + P * (P + 1) / 2;
    const std::vector<Token> t = read_tokens(
        path, G * per + G,
        "values (for each of " + std::to_string(g) + " components " + std::to_string(p) + " means and " +
            std::to_string(P * (P + 1) / 2) + " covariance entries, then " + std::to_string(g) + " proportions)");
    std::vector<double> v;
    v.reserve(t.size());
    for (const Token& k : t) {
        const char* b = k.text.data();
        if (*b == '+') ++b;
        double x = 0.0;
        const auto [end, ec] = std::from_chars(b, k.text.data() + k.text.size(), x);
        // std::from_chars also reads "inf" and "nan", so a successful parse still needs the test
        // for a finite value.
        if (ec != std::errc() || end != k.text.data() + k.text.size() || !std::isfinite(x))
            throw CliError(place(path, k) + ": expected a finite number, found \"" + shown(k.text) + "\"");
        v.push_back(x);
    }
    StoredParameters s;
    s.means.resize(G * P);
    s.covariances.resize(G * P * P);
    // The proportions are the last g values, after all the component blocks.
    s.weights.assign(v.end() - static_cast<std::ptrdiff_t>(G), v.end());
    for (std::size_t i = 0; i < G; ++i) {
        const double* block = v.data() + i * per;
        for (std::size_t k = 0; k < P; ++k) s.means[i * P + k] = block[k];
        // The covariance entries follow the means as the lower triangle, row by row. For p = 2 a
        // block is mean 0, mean 1, then entries (0,0), (1,0), (1,1); each is written to both
        // halves, so the stored matrix is full and symmetric.
        std::size_t e = P;
        for (std::size_t r = 0; r < P; ++r)
            for (std::size_t c = 0; c <= r; ++c, ++e) {
                s.covariances[(i * P + r) * P + c] = block[e];
                s.covariances[(i * P + c) * P + r] = block[e];
            }
    }
    return s;
}

}  // namespace torva::cli
