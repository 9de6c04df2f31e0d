/*
 * Writes a run as a MAT-file through the matio library and then checks the bytes with a reader of
 * its own. The small builders turn numbers, text and row-major arrays into library variables,
 * returning null on failure; MatFile::put writes each one, frees it and remembers its name and any
 * failure. write_results_mat puts the variables in a fixed order, closes the file and hands the
 * staged bytes to mat5_complete, which compares them with the remembered names. The library has to
 * be loaded before any builder runs, and the file closed before it is read back.
 */
#include "cli/results_mat.h"

#include <matio.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/data_units.h"
#include "cli/matio_library.h"
#include "cli/output_folder.h"

namespace torva::cli {

namespace {

using Var = matvar_t*;

// The library's entry points (loaded by check_results_mat before any fit).
const MatioLibrary& lib() { return matio("results.mat"); }

// A rows x cols (x pages) double array from column-major values.
Var doubles(const char* name, std::vector<std::size_t> dims, const std::vector<double>& column_major) {
    // The element count is the product of the dimensions, so {2, 3, 4} needs 24 values. The copy
    // is resized to that count because the library reads as many values as the dimensions say,
    // whatever the length of the vector; missing ones become 0.
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    std::vector<double> copy = column_major;
    copy.resize(count);
    // The last argument, 0, asks the library to copy the data, so the local vector may go away on
    // return. An array with a zero dimension has no data and passes null.
    return lib().var_create(name, MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()), dims.data(),
                         count ? copy.data() : nullptr, 0);
}

// An empty vector keeps its orientation: column gives 0 x 1 and row gives 1 x 0.
Var column(const char* name, const std::vector<double>& v) { return doubles(name, {v.size(), 1}, v); }
Var row(const char* name, const std::vector<double>& v) { return doubles(name, {1, v.size()}, v); }
Var scalar(const char* name, double v) { return doubles(name, {1, 1}, {v}); }
// A count of starts asked for, or an empty matrix when left to the default.
Var count(const std::optional<int>& v) { return v ? scalar(nullptr, *v) : doubles(nullptr, {0, 0}, {}); }

// UTF-8 text as MAT-file characters: one 16-bit unit per character, which
// every reader takes; a character beyond 16 bits (a surrogate pair, which
// some readers count as one character and others as two) is written as
// U+FFFD.
std::vector<std::uint16_t> utf16(const std::string& s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        // Lead bytes are tested from the largest down, since 0xF0 also passes the tests for 0xE0
        // and 0xC0. Each branch also needs its following bytes to be inside the string before it
        // reads them. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, one unit for two bytes.
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if (c >= 0x80) {
            // A continuation byte with no lead byte before it ends up here; len stays 1, so
            // decoding goes on at the next byte.
            cp = 0xFFFD;  // not UTF-8
        }
        out.push_back(static_cast<std::uint16_t>(cp >= 0x10000 ? 0xFFFD : cp));
        i += len;
    }
    return out;
}

Var text(const char* name, const std::string& s) {
    // The width is the number of 16-bit units, not of bytes: a string holding the two bytes C3 A9
    // becomes a 1 x 1 character array. Empty text becomes 1 x 0 with no data.
    std::vector<std::uint16_t> units = utf16(s);
    std::size_t dims[2] = {1, units.size()};
    return lib().var_create(name, MAT_C_CHAR, MAT_T_UTF16, 2, dims, units.empty() ? nullptr : units.data(), 0);
}

// A 1 x count cell array whose element k is make(k).
Var cells(const char* name, std::size_t count, const std::function<Var(std::size_t)>& make) {
    std::size_t dims[2] = {1, count};
    Var c = lib().var_create(name, MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0);
    // A null cell array skips the loop and is returned as it is, so a failed creation reaches the
    // caller like a failed element does.
    for (std::size_t k = 0; c && k < count; ++k) {
        Var e = make(k);
        if (!e) {
            // Freeing the cell array also frees the elements already placed in it, so a failure
            // part way leaves nothing behind. Once set, an element belongs to the array and must
            // not be freed separately.
            lib().var_free(c);
            return nullptr;
        }
        lib().var_set_cell(c, static_cast<int>(k), e);
    }
    return c;
}

// g x p row-major to column-major.
std::vector<double> transpose(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
    std::vector<double> t(rows * cols);
    // Too few values give an empty result instead of a read past the end. Otherwise 2 x 3 values 1
    // 2 3 4 5 6 become 1 4 2 5 3 6: element (1, 0), the 4 at position 3, moves to 0 * 2 + 1 = 1.
    if (v.size() < rows * cols) return {};
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t k = 0; k < cols; ++k) t[k * rows + i] = v[i * cols + k];
    return t;
}

Var matrix(const std::vector<double>& v, int rows, int cols) {
    const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
    // A fit without estimates has fewer values than its dimensions ask for and is stored as a 0 x
    // 0 matrix, so its cell still exists.
    if (v.size() < r * c) return doubles(nullptr, {0, 0}, {});
    return doubles(nullptr, {r, c}, transpose(v, r, c));
}

// g x p x q [(i p + k) q + l] as a p x q x g array.
Var loadings(const std::vector<double>& v, int g, int p, int q) {
    const std::size_t G = static_cast<std::size_t>(g), P = static_cast<std::size_t>(p),
                      Q = static_cast<std::size_t>(q);
    if (v.size() < G * P * Q) return doubles(nullptr, {0, 0}, {});
    // The factor index runs fastest in the source and the variable index runs fastest in the
    // result, with one p x q page per component. For p = 3, q = 2, the entry i = 0, k = 1, l = 0
    // is read from (0 * 3 + 1) * 2 + 0 = 2 and stored at 0 + 0 * 3 + 1 = 1.
    std::vector<double> a(G * P * Q);
    for (std::size_t i = 0; i < G; ++i)
        for (std::size_t k = 0; k < P; ++k)
            for (std::size_t l = 0; l < Q; ++l) a[i * P * Q + l * P + k] = v[(i * P + k) * Q + l];
    return doubles(nullptr, {P, Q, G}, a);
}

// The open file and the outcome of all writes to it. A failure clears ok, which is never set
// again, so callers can put one variable after another and test once at the end. It does not close
// mat; write_results_mat does that.
struct MatFile {
    mat_t* mat = nullptr;
    bool ok = true;
    std::vector<std::string> names;  // of the variables written, in order
    void put(Var v) {
        if (!v) {
            // Builders report failure as null, so a variable that could not be made counts as a
            // failed write.
            ok = false;
            return;
        }
        // The name is copied before the variable is freed, and the list later tells the check
        // which variables to expect and in which order.
        names.emplace_back(v->name ? v->name : "");
        // Compression must stay off: Mat5Check accepts plain array elements at the top level and
        // would reject a compressed one.
        if (lib().var_write(mat, v, MAT_COMPRESSION_NONE) != 0) ok = false;
        // put takes ownership of v and frees it whether or not the write succeeded.
        lib().var_free(v);
    }
};

// Builds the 1 x 1 settings struct, or returns null if the struct or any of its values could not
// be made. Flags are stored as 1 or 0, and options that do not apply as empty text or an empty
// row.
Var settings_struct(const RunRecord& r) {
    const FitOptions& o = r.options;
    // The struct gets its fields from this list when it is created and set fills them by name, so
    // a setting added below needs its name here too.
    const char* fields[] = {"groups",  "factors",       "covariance", "common_d",  "distribution",
                            "nu_option", "nu",          "start",      "random_starts", "subsample_percent",
                            "kmeans_starts", "loadings", "seeds",      "tol",       "max_iter",
                            "scale",   "threads",       "search_tol", "search_max_iter"};
    const std::size_t nf = sizeof fields / sizeof fields[0];
    std::size_t dims[2] = {1, 1};
    Var s = lib().var_create_struct("settings", 2, dims, fields, static_cast<unsigned>(nf));
    if (!s) return nullptr;
    const bool t = o.request.distribution == Distribution::t;
    bool whole = true;
    // A value handed to the struct belongs to it from then on. A null value is noted in whole and
    // not stored, so the remaining fields can still be built and one test at the end covers them
    // all.
    const auto set = [&](const char* f, Var v) {
        if (!v) whole = false;
        else lib().var_set_struct_field_by_name(s, f, 0, v);
    };
    set("groups", row(nullptr, {double(o.groups.min), double(o.groups.max)}));
    set("factors", row(nullptr, {double(o.factors.min), double(o.factors.max)}));
    set("covariance", text(nullptr, covariance_name(o.request.covariance)));
    set("common_d", scalar(nullptr, o.request.common_d ? 1 : 0));
    set("distribution", text(nullptr, distribution_name(o.request.distribution)));
    set("nu_option", text(nullptr, t ? nu_option_name(o.request.nu_option) : ""));
    set("nu", row(nullptr, t && o.request.nu_option != NuOption::moments ? o.request.nu : std::vector<double>{}));
    set("start", text(nullptr, start_name(o.request.start)));
    set("random_starts", count(o.request.search.random_starts));
    set("subsample_percent", scalar(nullptr, o.request.search.subsample_percent));
    set("kmeans_starts", count(o.request.search.kmeans_starts));
    set("loadings", text(nullptr, loadings_name(o.request.search.loadings)));
    set("seeds", row(nullptr, {double(r.seeds[0]), double(r.seeds[1]), double(r.seeds[2])}));
    set("tol", scalar(nullptr, o.request.tol));
    set("max_iter", scalar(nullptr, o.request.max_iter));
    set("scale", scalar(nullptr, o.request.scale ? 1 : 0));
    set("threads", scalar(nullptr, o.request.threads));
    set("search_tol", scalar(nullptr, o.request.search_tol));
    set("search_max_iter", scalar(nullptr, o.request.search_max_iter));
    // Freeing the struct releases the fields already set, and the null result makes MatFile::put
    // record the failure.
    if (!whole) {
        lib().var_free(s);
        return nullptr;
    }
    return s;
}

}  // namespace

void check_results_mat(const std::string& path) {
    (void)matio("cannot write the file \"" + path + "\"");
}

namespace {

// The elements of a version 5 MAT-file, read back to check that every
// variable was written whole: every tag's byte count must be that of its
// array (numbers, characters, the cells and fields of cell arrays and
// structs) and every element must end where its container ends.
class Mat5Check {
public:
    // Keeps a reference to the bytes, not a copy, so the string must outlive the checker.
    explicit Mat5Check(const std::string& b) : b_(b) {}

    bool file(const std::vector<std::string>& names) {
        // A 128-byte header ending in version 0x0100 and "IM" (written on a
        // little-endian machine), then one array per variable.
        if (b_.size() < 128 || b_[126] != 'I' || b_[127] != 'M') return false;
        // matrix moves at to the end of the array it accepted, so each pass starts at the next
        // variable and the loop ends exactly at the end of the bytes.
        std::size_t at = 128, count = 0;
        while (at < b_.size()) {
            std::string name;
            // The count is compared first, which keeps names[count] in range and rejects a file
            // with more variables than expected.
            if (count == names.size() || !matrix(at, b_.size(), &name, 0) || name != names[count]) return false;
            ++count;
        }
        // A file cut exactly between two variables passes every check in the loop; the missing
        // ones show only in this count.
        return count == names.size();
    }

private:
    // Type codes of data elements in the MAT-file format. The array classes below are a separate
    // numbering, so 6 is an unsigned 32-bit element here and a double array there.
    static constexpr std::uint32_t kInt8 = 1, kUint16 = 4, kInt32 = 5, kUint32 = 6, kDouble = 9, kMatrix = 14,
                                   kUtf8 = 16, kUtf16 = 17;
    static constexpr int kCell = 1, kStruct = 2, kChar = 4, kDoubleClass = 6;

    // Copies the four bytes because at need not be aligned for a 32-bit read. The value is taken
    // in the machine's own byte order, and the caller must have checked that four bytes are there.
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        std::memcpy(&v, b_.data() + at, 4);
        return v;
    }

    // One data element at `at` before `end`: its type, byte count and where
    // its bytes begin; `at` moves past it (and its padding to 8 bytes).
    bool element(std::size_t& at, std::size_t end, std::uint32_t& type, std::size_t& bytes, std::size_t& data) const {
        if (at + 8 > end) return false;
        const std::uint32_t tag = u32(at);
        // A normal tag holds just the type, which leaves its upper half zero. A tag of 0x00040005
        // means type 5 with 4 bytes of data, and the whole element takes 8 bytes.
        if (tag >> 16) {  // a small element: its byte count in the upper half, its data in the next 4 bytes
            type = tag & 0xFFFFu;
            bytes = tag >> 16;
            if (bytes > 4) return false;
            data = at + 4;
            at += 8;
            return true;
        }
        type = tag;
        bytes = u32(at + 4);
        data = at + 8;
        // Data is padded to a multiple of 8: 12 bytes take 16, so at moves on by 24 with the tag.
        // bytes keeps the unpadded 12 for the caller to compare.
        const std::size_t padded = (bytes + 7) / 8 * 8;
        // The subtraction cannot wrap, since the first test made sure that at + 8 is not beyond
        // end.
        if (padded > end - at - 8) return false;
        at += 8 + padded;
        return true;
    }

    // One array (miMATRIX) at `at`, ending at or before `end`.
    bool matrix(std::size_t& at, std::size_t end, std::string* name, int depth) {
        // The depth limit keeps damaged or deeply nested input from recursing without end; a
        // top-level array has depth 0.
        if (depth > 8 || at + 8 > end || u32(at) != kMatrix) return false;
        const std::size_t bytes = u32(at + 4);
        if (bytes > end - at - 8) return false;
        // Everything inside this array is read against stop, not end, so a part that runs past its
        // own container is refused even when the file goes on.
        const std::size_t stop = at + 8 + bytes;
        std::size_t p = at + 8, data = 0, n = 0;
        std::uint32_t type = 0;
        // The parts come in a fixed order: flags, dimensions, name, then the contents. The flags
        // are two 32-bit words, and the low byte of the first is the array class.
        if (!element(p, stop, type, n, data) || type != kUint32 || n != 8) return false;
        const int cls = static_cast<int>(u32(data) & 0xFFu);
        if (u32(data) & 0x800u) return false;  // complex: never written
        if (!element(p, stop, type, n, data) || type != kInt32 || n % 4 != 0 || n == 0) return false;
        // The dimensions multiply to the number of elements: 3 x 2 x 4 gives 24. A zero dimension
        // gives 0, and the contents must then be empty too.
        std::size_t count = 1;
        for (std::size_t k = 0; k < n; k += 4) count *= u32(data + k);
        if (!element(p, stop, type, n, data) || type != kInt8) return false;
        // Only top-level calls pass a name to fill; cells and fields pass null.
        if (name) name->assign(b_, data, n);
        if (cls == kDoubleClass) {
            // A 1 x 5 array must carry 40 bytes here, so a shortened one is found by its byte
            // count.
            if (!element(p, stop, type, n, data) || type != kDouble || n != 8 * count) return false;
        } else if (cls == kChar) {
            if (!element(p, stop, type, n, data)) return false;
            // Sixteen-bit text must have two bytes per character. UTF-8 uses a varying number of
            // bytes, so its length cannot be compared with the count and is accepted as it is.
            if ((type == kUtf16 || type == kUint16) ? n != 2 * count : type != kUtf8) return false;
        } else if (cls == kCell) {
            for (std::size_t k = 0; k < count; ++k)
                if (!matrix(p, stop, nullptr, depth + 1)) return false;
        } else if (cls == kStruct) {
            if (!element(p, stop, type, n, data) || type != kInt32 || n != 4) return false;
            // Field names are stored in slots of equal length, so the number of fields is the size
            // of the name block divided by that length: 96 bytes in slots of 32 are 3 fields. A
            // zero length is refused before the division.
            const std::size_t length = u32(data);
            if (!element(p, stop, type, n, data) || type != kInt8 || length == 0 || n % length != 0) return false;
            const std::size_t fields = n / length;
            // Each struct element holds one array per field, hence count * fields arrays in a row.
            for (std::size_t k = 0; k < count * fields; ++k)
                if (!matrix(p, stop, nullptr, depth + 1)) return false;
        } else {
            return false;
        }
        // Bytes left over inside the container mean that its size and its contents disagree.
        if (p != stop) return false;
        at = stop;
        return true;
    }

    const std::string& b_;
};

}  // namespace

bool mat5_complete(const std::string& bytes, const std::vector<std::string>& names) {
    return Mat5Check(bytes).file(names);
}

FileDigest write_results_mat(OutputFolder& folder, const RunRecord& r) {
    const std::string path = folder.path("results.mat");
    // Loading the library comes first, so a failure to load it is reported before a staged file
    // has been begun.
    check_results_mat(path);
    folder.begin_staged("results.mat");
    MatFile f;
    f.mat = lib().create_ver(folder.staged_path().c_str(), "MATLAB 5.0 MAT-file, written by torva", MAT_FT_MAT5);
    // The code below uses f.mat without another test and so relies on fail_staged throwing.
    if (!f.mat) folder.fail_staged("the MAT-file library cannot create it");
    const std::size_t F = r.fits.size();
    // Collects one number per fit, in the order of r.fits, into a 1 x F row. fit_cells uses the
    // same order, so position k means the same fit in every per-fit variable.
    const auto per_fit = [&](const char* name, const std::function<double(const FitRecord&)>& get) {
        std::vector<double> v;
        for (const FitRecord& x : r.fits) v.push_back(get(x));
        f.put(row(name, v));
    };
    const auto fit_cells = [&](const char* name, const std::function<Var(const FitRecord&)>& make) {
        f.put(cells(name, F, [&](std::size_t k) { return make(r.fits[k]); }));
    };

    f.put(text("command", r.command));
    f.put(text("run_id", r.run_id));
    f.put(settings_struct(r));
    f.put(scalar("n", r.data.n));
    f.put(scalar("p", r.data.p));
    f.put(text("data_file", r.data.file));
    f.put(cells("columns", r.data.columns.size(), [&](std::size_t k) { return text(nullptr, r.data.columns[k]); }));
    f.put(scalar("scaled", r.data.scaled ? 1 : 0));
    // For a run that was not scaled, centre and scale are written as 1 x 0 rows, so both variables
    // exist in every file.
    f.put(row("centre", r.data.scaled ? r.data.centre : std::vector<double>{}));
    f.put(row("scale", r.data.scaled ? r.data.scale : std::vector<double>{}));

    per_fit("g", [](const FitRecord& x) { return x.outcome.g; });
    per_fit("q", [](const FitRecord& x) { return x.outcome.q; });
    per_fit("status", [](const FitRecord& x) { return x.outcome.status; });
    per_fit("skipped", [](const FitRecord& x) { return x.outcome.skipped ? 1 : 0; });
    per_fit("log_likelihood", [](const FitRecord& x) { return x.outcome.log_likelihood; });
    per_fit("iterations", [](const FitRecord& x) { return x.outcome.iterations; });
    per_fit("converged", [](const FitRecord& x) { return x.outcome.converged ? 1 : 0; });
    per_fit("free_parameters", [](const FitRecord& x) { return static_cast<double>(x.criteria.k); });
    per_fit("bic", [](const FitRecord& x) { return x.criteria.bic; });
    per_fit("aic", [](const FitRecord& x) { return x.criteria.aic; });
    per_fit("icl", [](const FitRecord& x) { return x.criteria.icl; });
    fit_cells("status_text", [](const FitRecord& x) { return text(nullptr, x.outcome.status_text); });
    fit_cells("family", [](const FitRecord& x) { return text(nullptr, family_name(x.family)); });
    fit_cells("flags", [](const FitRecord& x) { return text(nullptr, flag_text(x.outcome.flags)); });
    fit_cells("weights", [](const FitRecord& x) { return column(nullptr, x.outcome.model.weights); });
    fit_cells("means", [](const FitRecord& x) {
        const Mixture& m = x.outcome.model;
        return matrix(m.means, m.g, m.p);
    });
    fit_cells("loadings", [](const FitRecord& x) {
        const Mixture& m = x.outcome.model;
        return loadings(m.loadings, m.g, m.p, m.q);
    });
    fit_cells("specific_variances", [](const FitRecord& x) {
        const Mixture& m = x.outcome.model;
        return matrix(m.specific_variances, m.g, m.p);
    });
    fit_cells("nu", [](const FitRecord& x) { return column(nullptr, x.outcome.model.nu); });
    fit_cells("trace", [](const FitRecord& x) { return column(nullptr, x.outcome.trace); });
    // Makes one cell per fit, holding a column with one number per start. The start variables all
    // walk x.outcome.starts in the same order, so row j describes the same start in each of them.
    const auto start_cells = [&](const char* name, const std::function<double(const StartRecord&)>& get) {
        fit_cells(name, [&](const FitRecord& x) {
            std::vector<double> v;
            for (const StartRecord& s : x.outcome.starts) v.push_back(get(s));
            return column(nullptr, v);
        });
    };
    // 1 a k-means start, 2 the correlation start, 0 a random one.
    start_cells("start_kmeans", [](const StartRecord& s) { return s.correlation ? 2 : s.kmeans ? 1 : 0; });
    start_cells("start_index", [](const StartRecord& s) { return s.index; });
    start_cells("start_log_likelihood", [](const StartRecord& s) { return s.log_likelihood; });
    start_cells("start_status", [](const StartRecord& s) { return s.status; });
    start_cells("start_accepted", [](const StartRecord& s) { return s.accepted ? 1 : 0; });
    if (r.data.scaled) {
        // Converts each fit once for the three variables below. A skipped fit gets a default
        // Mixture in its place, which keeps units[k] in step with r.fits[k].
        std::vector<Mixture> units;
        for (const FitRecord& x : r.fits)
            units.push_back(x.outcome.skipped ? Mixture{} : to_data_units(x.outcome.model));
        f.put(cells("data_units_means", F, [&](std::size_t k) { return matrix(units[k].means, units[k].g, units[k].p); }));
        f.put(cells("data_units_loadings", F,
                    [&](std::size_t k) { return loadings(units[k].loadings, units[k].g, units[k].p, units[k].q); }));
        f.put(cells("data_units_specific_variances", F, [&](std::size_t k) {
            return matrix(units[k].specific_variances, units[k].g, units[k].p);
        }));
    }
    // Turns the 0-based index into a 1-based fit number: index 0 is written as 1, and -1, for no
    // choice, as 0.
    f.put(scalar("chosen_bic", r.chosen_bic + 1));
    f.put(scalar("chosen_icl", r.chosen_icl + 1));
    if (r.bootstrap) {
        f.put(scalar("bootstrap_g", r.bootstrap->g));
        f.put(scalar("bootstrap_statistic", r.bootstrap->statistic));
        f.put(column("bootstrap_replicates", r.bootstrap->replicates));
        f.put(scalar("bootstrap_p_value", r.bootstrap->p_value));
    }
    // The file is closed even after a failed write, and before fail_staged or finish_staged deals
    // with it, so that the library holds it open no longer and its buffered output is on its way
    // to the file that is read back.
    const bool closed = lib().close(f.mat) == 0;
    // The library does not report every failed write (a full disk leaves a
    // short file behind a success): the file is read back and must hold
    // every variable written, whole.
    if (!f.ok || !closed) folder.fail_staged("the MAT-file library could not write it");
    return folder.finish_staged([&](const std::string& bytes) { return mat5_complete(bytes, f.names); });
}

}  // namespace torva::cli
