// The data table reader: separators, header detection, and one message per
// kind of bad cell or row naming the file, line and column.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/table_reader.h"

namespace {

using torva::cli::CliError;
using torva::cli::HeaderMode;
using torva::cli::parse_table;
using torva::cli::Table;
using torva::cli::TableLayout;
using torva::cli::to_dataset;

struct GoodCase {
    const char* name;
    const char* text;
    HeaderMode header;
    int rows, cols;
    std::vector<std::string> names;
    std::vector<double> values;
};

TEST(TableReader, ReadsEachLayout) {
    const std::vector<GoodCase> cases = {
        {"csv_with_header", "a,b\n1,2\n3,4\n", HeaderMode::detect, 2, 2, {"a", "b"}, {1, 2, 3, 4}},
        {"csv_without_header", "1,2\n3,4\n", HeaderMode::detect, 2, 2, {}, {1, 2, 3, 4}},
        {"tsv_quoted_names", "\"x 1\"\t\"y,2\"\n-1.5\t+2e3\n", HeaderMode::detect, 1, 2, {"x 1", "y,2"},
         {-1.5, 2000}},
        {"whitespace_runs", "  1   2\t 3\n\n4 5 6   \n\n", HeaderMode::detect, 2, 3, {}, {1, 2, 3, 4, 5, 6}},
        {"crlf_bom_blank_lines", "\xEF\xBB\xBFu, v\r\n\r\n 1 , 2\r\n3,4", HeaderMode::detect, 2, 2, {"u", "v"},
         {1, 2, 3, 4}},
        {"numeric_header_forced", "10,20\n1,2\n", HeaderMode::yes, 1, 2, {"10", "20"}, {1, 2}},
        {"empty_header_name", "a,,c\n1,2,3\n", HeaderMode::detect, 1, 3, {"a", "V2", "c"}, {1, 2, 3}},
        {"underflow_is_zero", "1e-400 .5\n", HeaderMode::detect, 1, 2, {}, {0.0, 0.5}},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Table t = parse_table(c.text, "d.csv", c.header);
        EXPECT_EQ(t.rows, c.rows);
        EXPECT_EQ(t.cols, c.cols);
        EXPECT_EQ(t.names, c.names);
        EXPECT_EQ(t.values, c.values);
    }
}

TEST(TableReader, RowsKeepTheirFileLines) {
    const Table t = parse_table("a b\n\n1 2\n\n\n3 4\n", "d.txt", HeaderMode::detect);
    EXPECT_EQ(t.lines, (std::vector<int>{3, 6}));
}

struct BadCase {
    const char* name;
    const char* text;
    HeaderMode header;
    const char* message;
};

TEST(TableReader, RejectsBadCellsAndRowsWithTheirPlace) {
    const std::vector<BadCase> cases = {
        {"short_row", "a,b,c\n1,2,3\n4,5\n", HeaderMode::detect,
         "d.csv, line 3, column 3 (\"c\"): the row ends after 2 values; the table has 3 columns (line 1)"},
        {"long_row", "1 2\n3 4 5\n", HeaderMode::detect,
         "d.csv, line 2, column 3: a value beyond the table's 2 columns (line 1)"},
        {"trailing_comma", "1,2\n3,4,\n", HeaderMode::detect,
         "d.csv, line 2, column 3: a value beyond the table's 2 columns (line 1)"},
        {"empty_cell", "a,b\n1,\n", HeaderMode::detect,
         "d.csv, line 2, column 2 (\"b\"): an empty cell; every value must be given"},
        {"na_cell", "a,b\n1,2\nNA,4\n", HeaderMode::detect,
         "d.csv, line 3, column 1 (\"a\"): \"NA\", a missing value; every value must be given"},
        {"text_among_numbers", "a b\n1 2\n3 x4\n", HeaderMode::detect,
         "d.csv, line 3, column 2 (\"b\"): expected a number, found \"x4\""},
        {"text_in_first_row_without_header", "1 b\n1 2\n", HeaderMode::no,
         "d.csv, line 1, column 2: expected a number, found \"b\""},
        {"nan", "1 nan\n", HeaderMode::detect, "d.csv, line 1, column 2: found \"nan\", which is not a finite number"},
        {"overflow", "1e999 1\n", HeaderMode::detect,
         "d.csv, line 1, column 1: found \"1e999\", which is not a finite number"},
        {"double_sign", "--1 1\n", HeaderMode::no, "d.csv, line 1, column 1: expected a number, found \"--1\""},
        {"empty_file", "\n  \n", HeaderMode::detect, "d.csv: the file holds no values"},
        {"header_only", "a,b\n", HeaderMode::detect, "d.csv: a row of column names (line 1) but no rows of values"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_table(c.text, "d.csv", c.header);
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.status, 2);
        }
    }
}

TEST(TableReader, MissingFileIsNamed) {
    try {
        torva::cli::read_table("/nonexistent/d.csv", HeaderMode::detect);
        FAIL();
    } catch (const CliError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open the file \"/nonexistent/d.csv\" for reading: No such file or directory");
    }
}

// A device never ends and a line without end never closes: both are
// refused instead of growing without bound.
TEST(TableReader, DevicesAndEndlessLinesAreRefused) {
    struct Case {
        std::string path, message;
    };
    const std::string sparse = ::testing::TempDir() + "/torva_endless_" + std::to_string(::getpid()) + ".csv";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a,b\n", 4), 4);
    ASSERT_EQ(::ftruncate(fd, 4 + (off_t{1} << 26) + 1), 0);  // line 2: zero bytes without end
    ::close(fd);
    const Case cases[] = {
        {"/dev/zero", "cannot read the file \"/dev/zero\": it is a device, not a file or a pipe"},
        {sparse, "cannot read the file \"" + sparse + "\": line 2 is longer than 67108864 characters"},
    };
    for (const Case& c : cases) {
        try {
            torva::cli::read_file(c.path);
            ADD_FAILURE() << c.path;
        } catch (const CliError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    ::unlink(sparse.c_str());
}

TEST(TableLayoutTest, ChoosesColumnsByNumberOrNameAndTransposes) {
    const Table t = parse_table("a,b,c\n1,2,3\n4,5,6\n", "d.csv", HeaderMode::detect);
    const torva::Dataset all = to_dataset(t, {});
    EXPECT_EQ(all.n, 2);
    EXPECT_EQ(all.p, 3);
    EXPECT_EQ(all.names, (std::vector<std::string>{"a", "b", "c"}));

    const torva::Dataset sub = to_dataset(t, TableLayout{{"c", "1", "c"}, false});
    EXPECT_EQ(sub.p, 3);
    EXPECT_EQ(sub.x, (std::vector<double>{3, 1, 3, 6, 4, 6}));
    EXPECT_EQ(sub.names, (std::vector<std::string>{"c", "a", "c"}));

    const torva::Dataset tr = to_dataset(t, TableLayout{{}, true});
    EXPECT_EQ(tr.n, 3);
    EXPECT_EQ(tr.p, 2);
    EXPECT_EQ(tr.x, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(tr.names, (std::vector<std::string>{"V1", "V2"}));

    const Table bare = parse_table("1 2\n3 4\n", "d.txt", HeaderMode::detect);
    EXPECT_EQ(to_dataset(bare, TableLayout{{"2"}, false}).names, (std::vector<std::string>{"V2"}));
}

TEST(TableLayoutTest, RejectsColumnsOutsideTheTable) {
    const Table t = parse_table("a,b\n1,2\n", "d.csv", HeaderMode::detect);
    const Table bare = parse_table("1 2\n", "e.txt", HeaderMode::detect);
    const std::vector<std::pair<std::pair<const Table*, std::vector<std::string>>, std::string>> cases = {
        {{&t, {"3"}}, "--columns: column 3 is outside 1 to 2 (the columns of d.csv)"},
        {{&t, {"0"}}, "--columns: column 0 is outside 1 to 2 (the columns of d.csv)"},
        {{&t, {"z"}}, "--columns: no column named \"z\" in d.csv"},
        {{&bare, {"a"}}, "--columns: no column named \"a\": e.txt has no row of column names (give column numbers)"},
    };
    for (const auto& [input, message] : cases) {
        try {
            to_dataset(*input.first, TableLayout{input.second, false});
            ADD_FAILURE() << message;
        } catch (const CliError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace

namespace {

// Random tables and random damage to them: the reader gives a rectangular
// table of finite numbers or one line naming the place, never anything else
// (the sanitizer build runs this too).
TEST(TableReader, RandomInputsGiveATableOrOneLine) {
    const std::string alphabet = "0123456789.,-+eE \t\n\r\"aNnIf";
    std::uint64_t state = 42;
    const auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    int tables = 0, refusals = 0;
    for (int run = 0; run < 3000; ++run) {
        std::string text;
        if (run % 2 == 0) {
            // A valid table, then a few bytes changed.
            const int rows = 1 + static_cast<int>(next(5)), cols = 1 + static_cast<int>(next(4));
            const char sep = ",\t "[next(3)];
            if (next(2)) {
                for (int c = 0; c < cols; ++c) text += (c ? std::string(1, sep) : "") + "c" + std::to_string(c);
                text += '\n';
            }
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c)
                    text += (c ? std::string(1, sep) : "") + std::to_string(static_cast<int>(next(2000)) - 1000) +
                            "." + std::to_string(next(100));
                text += '\n';
            }
            for (int k = static_cast<int>(next(3)); k > 0 && !text.empty(); --k)
                text[next(text.size())] = alphabet[next(alphabet.size())];
        } else {
            for (int k = static_cast<int>(next(60)); k > 0; --k) text += alphabet[next(alphabet.size())];
        }
        const HeaderMode mode = static_cast<HeaderMode>(next(3));
        try {
            const Table t = parse_table(text, "r.csv", mode);
            ++tables;
            ASSERT_GE(t.rows, 1) << text;
            ASSERT_GE(t.cols, 1) << text;
            ASSERT_EQ(t.values.size(), static_cast<std::size_t>(t.rows) * t.cols) << text;
            ASSERT_EQ(t.lines.size(), static_cast<std::size_t>(t.rows));
            ASSERT_TRUE(t.names.empty() || t.names.size() == static_cast<std::size_t>(t.cols));
            for (double v : t.values) ASSERT_TRUE(std::isfinite(v)) << text;
        } catch (const CliError& e) {
            ++refusals;
            const std::string m = e.what();
            ASSERT_EQ(m.rfind("r.csv", 0), 0u) << m;
            ASSERT_EQ(m.find('\n'), std::string::npos) << m;
            ASSERT_EQ(e.status, 2);
        }
    }
    EXPECT_GT(tables, 100);
    EXPECT_GT(refusals, 100);
}

}  // namespace
