// The data table of the command line: a CSV, TSV or whitespace-separated text
// file of numbers, optionally with a first row of column names, read into an
// observation-major matrix. n and p come from the file itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "torva/torva.h"

namespace torva::cli {

enum class HeaderMode { detect, yes, no };

// The cells of a table as read: rows x cols values, row-major.
struct Table {
    std::string file;                // the name the table was read from
    char separator = ' ';            // ',', '\t' or ' ' (any run of blanks)
    int rows = 0;
    int cols = 0;
    std::vector<std::string> names;  // cols names from the first row, or empty
    std::vector<double> values;      // rows x cols
    std::vector<int> lines;          // rows: the file line of each row (1-based)
    // cols marks, 1 for a column left out by TableReading::columns: its cells
    // were counted but not read, and its values are NaN. Empty: every column read.
    std::vector<char> unread;
};

// How a table is read: on up to `threads` threads (as FitRequest::threads:
// 0 for every processor the process may use), the text cut at line ends into
// pieces of at least `piece_bytes` bytes, a few per thread. A text shorter than
// two pieces is read on the calling thread. A row of plain numbers is read in
// one pass unless plain_rows is off (every row then cell by cell). The table
// and the first error are the same whatever the threads, pieces and passes.
struct TableReading {
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
    int threads = 0;
    std::size_t piece_bytes = kPieceBytes;
    bool plain_rows = true;
    // The columns the data set will take (as TableLayout::columns); the
    // cells of the others are not parsed, so a text column left out does no
    // harm. Empty: every column is parsed.
    std::vector<std::string> columns{};
};

// Reads `text` (the contents of the file `file`). The separator is decided by
// the first non-blank line (a tab, else a comma, else blanks); blank lines are
// skipped. With HeaderMode::detect the first row is a header when one of its
// cells is not a number. Throws CliError (status 2) naming the file, line and
// column of a ragged row, an empty or "NA" cell, text or a non-finite number
// among the values, or a table without data rows: the first of them in the
// file (the earliest line, and its first bad cell).
Table parse_table(std::string_view text, const std::string& file, HeaderMode header,
                  const TableReading& reading = {});

// Reads the file `path` and parses it: a regular file of 64 MiB or more in
// windows of 16 MiB read twice (lines counted, then values parsed into place,
// so its text is never held whole), a smaller one whole (in pieces side by
// side); the table and errors are those of the text read whole. A file that
// cannot be read is a CliError naming it, the same as read_file gives.
Table read_table(const std::string& path, HeaderMode header, const TableReading& reading = {});

// How the table becomes a data set: a subset of columns (1-based numbers or
// header names, in the order given, repeats allowed) or a transposition
// (every file column an observation). Both at once are not allowed.
struct TableLayout {
    std::vector<std::string> columns;  // empty: every column
    bool transpose = false;
};

// The 0-based columns of a table of `cols` columns (names: its header, or
// empty) that a --columns list picks: numbers from 1, header names, and
// ranges A:B of either ("2:5", "x1:x3"), in the order given, repeats allowed.
// CliError naming --columns and `file` for a column outside the table, an
// unknown name, names without a header or a range that ends below its start.
std::vector<int> selected_columns(const std::vector<std::string>& items, const std::vector<std::string>& names,
                                  int cols, const std::string& file);

// The data set of `table` under `layout`, with p names (the header's, or
// "V1".."Vp"); the table's values are moved, not copied, when every column is
// used as it stands. Throws CliError for a column number outside the table, an
// unknown name, or names asked for in a table without a header.
Dataset to_dataset(Table table, const TableLayout& layout);

// Reads the whole file `path` (a file or a pipe) into a string; CliError
// naming the file when it cannot be opened or read, is a device, or holds a
// line longer than 64 MiB.
std::string read_file(const std::string& path);

}  // namespace torva::cli
