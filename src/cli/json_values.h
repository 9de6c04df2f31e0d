// Conversions between the library's flat arrays and nested JSON arrays.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/output_folder.h"
#include "torva/torva.h"

namespace torva::cli {

using Json = nlohmann::ordered_json;

// The text of `j`, two blanks per level; bytes of names that are not UTF-8
// become U+FFFD rather than stopping the write.
inline std::string json_text(const Json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

inline Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

inline Json vector_json(const double* v, std::size_t n) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(number(v[i]));
    return a;
}

inline Json vector_json(const std::vector<double>& v) { return vector_json(v.data(), v.size()); }

// rows x cols, row-major, as [[cols] x rows]; [] when v is too short.
inline Json matrix_json(const std::vector<double>& v, int rows, int cols) {
    Json a = Json::array();
    const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
    if (v.size() < r * c) return a;
    for (std::size_t i = 0; i < r; ++i) a.push_back(vector_json(v.data() + i * c, c));
    return a;
}

// g x p x q as [[[q] x p] x g]; [] when v is too short.
inline Json loadings_json(const std::vector<double>& v, int g, int p, int q) {
    Json a = Json::array();
    const std::size_t pq = static_cast<std::size_t>(p) * static_cast<std::size_t>(q);
    if (v.size() < static_cast<std::size_t>(g) * pq) return a;
    for (int i = 0; i < g; ++i) {
        Json m = Json::array();
        for (int k = 0; k < p; ++k) m.push_back(vector_json(v.data() + i * pq + static_cast<std::size_t>(k) * q, q));
        a.push_back(m);
    }
    return a;
}

// Adds a model's weights, means, loadings and specific variances to j, in
// that order, shaped by its g, p and q.
inline void put_parameters(Json& j, const Mixture& m) {
    j["weights"] = vector_json(m.weights);
    j["means"] = matrix_json(m.means, m.g, m.p);
    j["loadings"] = loadings_json(m.loadings, m.g, m.p, m.q);
    j["specific_variances"] = matrix_json(m.specific_variances, m.g, m.p);
}

// The other files of a run as its last file lists them:
// {"name": {"bytes": N, "crc32": "8 hex digits"}, ...}.
inline Json files_json(const std::vector<FileDigest>& files) {
    Json j = Json::object();
    for (const FileDigest& f : files) j[f.name] = {{"bytes", f.bytes}, {"crc32", crc32_text(f.crc32)}};
    return j;
}

}  // namespace torva::cli
