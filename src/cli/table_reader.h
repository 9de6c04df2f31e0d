// The data table of the command line: a CSV, TSV or whitespace-separated text
// file of numbers, optionally with a first row of column names, read into an
// observation-major matrix. n and p come from the file itself.
#pragma once

#include <string>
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
};

// Reads `text` (the contents of the file `file`). The separator is decided by
// the first non-blank line (a tab, else a comma, else blanks); blank lines are
// skipped. With HeaderMode::detect the first row is a header when one of its
// cells is not a number. Throws CliError (status 2) naming the file, line and
// column of a ragged row, an empty or "NA" cell, text or a non-finite number
// among the values, or a table without data rows.
Table parse_table(const std::string& text, const std::string& file, HeaderMode header);

// Reads the file `path` whole and parses it; a file that cannot be read is a
// CliError naming it.
Table read_table(const std::string& path, HeaderMode header);

// How the table becomes a data set: a subset of columns (1-based numbers or
// header names, in the order given, repeats allowed) or a transposition
// (every file column an observation). Both at once are not allowed.
struct TableLayout {
    std::vector<std::string> columns;  // empty: every column
    bool transpose = false;
};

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
