/*
 * Brings a data file into one InputData, whose x points at n rows of p values whatever the file's
 * form. Binary files are used in place or copied once for a column choice or a transposition;
 * other files are read as a table and go through input_of. check_input_storage works from a binary
 * file's shape and the fit request, and refuses a run whose estimated need exceeds the memory that
 * can be had.
 */
#include "cli/input_data.h"

#include <utility>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

std::vector<std::string> plain_names(long long p) {
    std::vector<std::string> names;
    for (long long k = 0; k < p; ++k) names.push_back("V" + std::to_string(k + 1));
    return names;
}

// The binary array a under layout: used as it stands, or one copy of the
// chosen columns or of its transposition.
InputData binary_input(BinaryArray a, const TableLayout& layout) {
    InputData d;
    if (layout.transpose && !layout.columns.empty())
        throw CliError("--columns and --transpose cannot be used together");
    const std::size_t n = static_cast<std::size_t>(a.n), p = static_cast<std::size_t>(a.p);
    if (layout.transpose) {
        // The file's columns become the observations here, and their count must fit the int d.n.
        if (a.p > INT32_MAX) throw CliError(a.file + ": too many observations after --transpose");
        d.table.x.resize(n * p);
        // Value c of row r moves to row c, place r. The new rows are n long, hence c * n + r.
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < p; ++c) d.table.x[c * n + r] = a.x[r * p + c];
        d.n = static_cast<int>(a.p);
        d.p = static_cast<int>(a.n);
        d.names = plain_names(d.p);
        d.x = d.table.x.data();
        return d;
    }
    d.n = static_cast<int>(a.n);
    if (layout.columns.empty()) {
        d.p = static_cast<int>(a.p);
        d.names = plain_names(d.p);
        // The array moves into d without a copy of its values, so it stays with the pointer d.x.
        // The sizes and names are taken from a before this.
        d.binary = std::move(a);
        d.x = d.binary.x;
        return d;
    }
    const std::vector<std::string> all = plain_names(a.p);
    const std::vector<int> chosen = selected_columns(layout.columns, {}, static_cast<int>(a.p), a.file);
    d.p = static_cast<int>(chosen.size());
    d.table.x.resize(n * chosen.size());
#pragma omp parallel for schedule(static)
    // Each row writes only its own stretch of the table, so the threads need no locking. Columns
    // come out in the order of chosen.
    for (long long r = 0; r < static_cast<long long>(n); ++r)
        for (std::size_t k = 0; k < chosen.size(); ++k)
            d.table.x[static_cast<std::size_t>(r) * chosen.size() + k] =
                a.x[static_cast<std::size_t>(r) * p + static_cast<std::size_t>(chosen[k])];
    for (int c : chosen) d.names.push_back(all[static_cast<std::size_t>(c)]);
    d.x = d.table.x.data();
    return d;
}

}  // namespace

// The names are taken out before ds moves as a whole, and x is set last, from the table's final
// place in d.
InputData input_of(Dataset ds) {
    InputData d;
    d.n = ds.n;
    d.p = ds.p;
    d.names = std::move(ds.names);
    d.table = std::move(ds);
    d.table.names.clear();
    d.x = d.table.x.data();
    return d;
}

InputData load_input(const std::string& file, HeaderMode header, const TableLayout& layout, int threads) {
    if (is_binary_input(file)) return binary_input(read_binary(file), layout);
    TableReading reading{threads};
    // Under --transpose the reader is not given the column choice; to_dataset still receives the
    // whole layout.
    if (!layout.transpose) reading.columns = layout.columns;
    return input_of(to_dataset(read_table(file, header, reading), layout));
}

void check_input_storage(const std::string& file, const FitRequest& request, int fits, bool bootstrap) {
    if (!is_binary_input(file)) return;
    const BinaryShape shape = binary_shape(file);
    const StorageNeed fit = fit_storage(shape.n, static_cast<int>(shape.p), request, bootstrap);
    // The results of the other calls stay beside the one running.
    double kept = 0.0;
    const double arrays = request.distribution == Distribution::t ? 2.0 : 1.0;  // posteriors (and t-weights)
    // Adds one n by g array for each g, or two for t, at 8 bytes a value. For t with n = 1000 and
    // g from 1 to 3 that is 16000 * (1 + 2 + 3) = 96000 bytes.
    for (int g = request.g_min; g <= request.g_max; ++g) kept += arrays * 8.0 * static_cast<double>(shape.n) * g;
    const double data = static_cast<double>(shape.mapped_bytes) + static_cast<double>(shape.copy_bytes);
    // The labels of a stored partition are held beside the data (4 bytes each).
    const double labels = request.start == StartKind::partition ? 4.0 * static_cast<double>(shape.n) : 0.0;
    // One fit is counted as running and the other fits - 1 as holding their results, so a single
    // fit adds nothing for kept.
    const double per = fit.per_observation + labels + (fits > 1 ? (fits - 1) * kept : 0.0);
    const double need = data + fit.data + per + fit.work;
    const unsigned long long room = obtainable_memory();
    // A room of 0 is taken as no known limit, and the run goes ahead.
    if (room == 0 || need <= static_cast<double>(room)) return;
    throw CliError(file + ": the run needs " + bytes_text(need) + " (data " + bytes_text(data + fit.data) +
                       ", per-observation arrays " + bytes_text(per) + ", work " + bytes_text(fit.work) + "), but " +
                       bytes_text(static_cast<double>(room)) + " can be had",
                   1);
}

}  // namespace torva::cli
