// The data table reader: separators, header detection, and one message per
// kind of bad cell or row naming the file, line and column.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
using torva::cli::selected_columns;
using torva::cli::TableReading;
using torva::cli::to_dataset;

// One text that must be read, with the table it must give. `names` stays empty when the first row
// counts as data, and `values` holds the cells row by row, so its length is `rows` times `cols`.
struct GoodCase {
    const char* name;
    const char* text;
    HeaderMode header;
    int rows, cols;
    std::vector<std::string> names;
    std::vector<double> values;
};

TEST(TableReader, ReadsEachLayout) {
    // The cases pin down rules that are easy to break. In tsv_quoted_names the comma inside "y,2"
    // is quoted, so the tab must be taken as the separator. In empty_header_name the second name
    // is blank and becomes "V2", after its column number. In crlf_bom_blank_lines the byte order
    // mark must not end up in the name "u", spaces around cells are dropped, and the last row
    // counts although no newline ends it.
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
    // The loop goes on after a failed case, and the trace adds the name of the case to each
    // failure message.
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Table t = parse_table(c.text, "d.csv", c.header);
        EXPECT_EQ(t.rows, c.rows);
        EXPECT_EQ(t.cols, c.cols);
        EXPECT_EQ(t.names, c.names);
        // The comparison is exact, not within a tolerance: a cell must give the same double as the
        // literal in the case, so 1e-400, too small for a double, has to come out as 0.
        EXPECT_EQ(t.values, c.values);
    }
}

TEST(TableReader, RowsKeepTheirFileLines) {
    const Table t = parse_table("a b\n\n1 2\n\n\n3 4\n", "d.txt", HeaderMode::detect);
    EXPECT_EQ(t.lines, (std::vector<int>{3, 6}));
}

// One text that must be refused, with the complete message expected, so any change of wording in
// the reader has to be repeated here.
struct BadCase {
    const char* name;
    const char* text;
    HeaderMode header;
    const char* message;
};

TEST(TableReader, RejectsBadCellsAndRowsWithTheirPlace) {
    // Lines and columns count from 1, and the column name is added only when the table has names.
    // A short row is reported at its first absent column: "4,5" against three columns gives column
    // 3. The trailing comma in "3,4," opens a third cell, which is reported as beyond the table
    // and not as empty. With HeaderMode::no the first row is data, so text in it is an error and
    // not a name.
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
        // A reading that returns normally is recorded as a failure and the loop goes on. Only
        // CliError is caught, so another type of exception fails the test.
        try {
            parse_table(c.text, "d.csv", c.header);
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            // Both sides are C strings, and EXPECT_EQ on two such pointers would compare
            // addresses. The std::string makes it compare the text.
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
        // The end of the message is the system's wording for a file that does not exist, so the
        // expected text depends on the C library.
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
    // The process number in the name keeps test processes that run at the same time from writing
    // to one another's file.
    const std::string sparse = ::testing::TempDir() + "/torva_endless_" + std::to_string(::getpid()) + ".csv";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a,b\n", 4), 4);
    // The limit is 1 << 26 = 67108864 characters. After the 4 bytes of "a,b\n" the file is
    // extended by 67108865 zero bytes, one more than the limit, and without a newline among them.
    // Extending with ftruncate avoids writing those bytes out.
    ASSERT_EQ(::ftruncate(fd, 4 + (off_t{1} << 26) + 1), 0);  // line 2: zero bytes without end
    ::close(fd);
    const Case cases[] = {
        {"/dev/zero", "cannot read the file \"/dev/zero\": it is a device, not a file or a pipe"},
        {sparse, "cannot read the file \"" + sparse + "\": line 2 is longer than 67108864 characters"},
    };
    for (const Case& c : cases) {
        try {
            // read_file is called directly, so the refusal has to come from the reading itself,
            // before a cell is parsed.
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
    // A default layout takes the columns in file order and does not transpose; `n` counts the rows
    // and `p` the columns.
    const torva::Dataset all = to_dataset(t, {});
    EXPECT_EQ(all.n, 2);
    EXPECT_EQ(all.p, 3);
    EXPECT_EQ(all.names, (std::vector<std::string>{"a", "b", "c"}));

    // Names and numbers can be mixed, the order asked for is kept and a repeated column is taken
    // again. Columns c, 1, c of the row 1,2,3 give 3,1,3, and of the row 4,5,6 they give 6,4,6.
    const torva::Dataset sub = to_dataset(t, TableLayout{{"c", "1", "c"}, false});
    EXPECT_EQ(sub.p, 3);
    EXPECT_EQ(sub.x, (std::vector<double>{3, 1, 3, 6, 4, 6}));
    EXPECT_EQ(sub.names, (std::vector<std::string>{"c", "a", "c"}));

    // Transposing turns the 2 x 3 table into 3 x 2, so the first row of the result is the old
    // column a: 1, 4. The old names described what are now rows, so the new columns are called V1
    // and V2.
    const torva::Dataset tr = to_dataset(t, TableLayout{{}, true});
    EXPECT_EQ(tr.n, 3);
    EXPECT_EQ(tr.p, 2);
    EXPECT_EQ(tr.x, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(tr.names, (std::vector<std::string>{"V1", "V2"}));

    // Without names, a column is called after its number in the file and not its place in the
    // selection: column 2 taken alone is "V2", not "V1".
    const Table bare = parse_table("1 2\n3 4\n", "d.txt", HeaderMode::detect);
    EXPECT_EQ(to_dataset(bare, TableLayout{{"2"}, false}).names, (std::vector<std::string>{"V2"}));
}

TEST(TableLayoutTest, RejectsColumnsOutsideTheTable) {
    const Table t = parse_table("a,b\n1,2\n", "d.csv", HeaderMode::detect);
    const Table bare = parse_table("1 2\n", "e.txt", HeaderMode::detect);
    // The cases point to the two tables above, which must outlive the list. A name that is not
    // found gives a different message for a table without names, since only numbers can work
    // there.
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

TEST(TableLayoutTest, SelectsByNumberNameAndRange) {
    const std::vector<std::string> names = {"id", "x1", "x2", "x3", "a:b"};
    // Items count columns from 1, while the expected results are indices from 0. The range 2:x2
    // mixes both forms: x2 is column 3, so it covers columns 2 and 3, which are indices 1 and 2,
    // and the item "5" adds index 4.
    const std::vector<std::pair<std::vector<std::string>, std::vector<int>>> good = {
        {{"2:4"}, {1, 2, 3}},
        {{"x1:x3"}, {1, 2, 3}},
        {{"x3", "1:2"}, {3, 0, 1}},
        {{"2:x2", "5"}, {1, 2, 4}},
        {{"a:b"}, {4}},  // a name with a colon is that column
        {{"3:3"}, {2}},
    };
    // The order of the items is kept and not sorted: "x3" followed by "1:2" gives 3, 0, 1.
    for (const auto& [items, columns] : good) EXPECT_EQ(selected_columns(items, names, 5, "d.csv"), columns);
    // Both ends of a range are checked like single columns, so 2:9 is refused for its end. In ":3"
    // the start is empty and is looked up as a name, which explains the empty quotes in the
    // message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"4:2"}, "--columns: the range 4:2 ends below its start"},
        {{"2:9"}, "--columns: column 9 is outside 1 to 5 (the columns of d.csv)"},
        {{"x1:z"}, "--columns: no column named \"z\" in d.csv"},
        {{":3"}, "--columns: no column named \"\" in d.csv"},
    };
    for (const auto& [items, message] : bad) {
        try {
            selected_columns(items, names, 5, "d.csv");
            ADD_FAILURE() << message;
        } catch (const CliError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Columns left out are counted but not parsed: a text column does no harm
// unless it is taken, on every reading path (plain rows, cell by cell, pieces).
TEST(TableLayoutTest, ColumnsLeftOutAreNotParsed) {
    // The left-out columns hold what would break a parse: text, NA, and a quoted comma that must
    // not shift the columns after it.
    const std::string text = "name,x1,x2,species\nann,1,2,setosa\nbob,3.5,4,\"vir, ginica\"\ncid,5,6,NA\n";
    for (const bool plain : {true, false})
        for (const std::size_t piece : {std::size_t{8}, TableReading::kPieceBytes}) {
            // The pieces of 8 bytes are shorter than the lines here, so the rows are spread over
            // several pieces. `columns` names the cells to parse, and the layout below repeats the
            // same choice to pick and order them.
            TableReading reading{2, piece, plain, {"x2", "2"}};
            const Table t = parse_table(text, "d.csv", HeaderMode::detect, reading);
            const torva::Dataset d = to_dataset(t, TableLayout{{"x2", "2"}, false});
            EXPECT_EQ(d.x, (std::vector<double>{2, 1, 4, 3.5, 6, 5}));
            EXPECT_EQ(d.names, (std::vector<std::string>{"x2", "x1"}));
            reading.columns = {"2:4"};
            try {
                parse_table(text, "d.csv", HeaderMode::detect, reading);
                ADD_FAILURE() << "the species column was taken";
            } catch (const CliError& e) {
                EXPECT_EQ(std::string(e.what()), "d.csv, line 2, column 4 (\"species\"): expected a number, found \"setosa\"");
            }
        }
    // A short row is still one, whatever is taken.
    try {
        parse_table("a,b,c\n1,2,3\n4,5\n", "d.csv", HeaderMode::detect, TableReading{1, TableReading::kPieceBytes, true, {"1"}});
        ADD_FAILURE();
    } catch (const CliError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "d.csv, line 3, column 3 (\"c\"): the row ends after 2 values; the table has 3 columns (line 1)");
    }
}

}  // namespace

namespace {

// Random tables and random damage to them: the reader gives a rectangular
// table of finite numbers or one line naming the place, never anything else
// (the sanitizer build runs this too).
TEST(TableReader, RandomInputsGiveATableOrOneLine) {
    // Besides digits, the letters can form exponents and words such as nan and Inf, and the quote
    // can open a cell that nothing closes.
    const std::string alphabet = "0123456789.,-+eE \t\n\r\"aNnIf";
    // The fixed seed makes the inputs the same from run to run, so a failure can be repeated.
    std::uint64_t state = 42;
    const auto next = [&](std::uint64_t bound) {
        // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. The low bits of
        // such a sequence repeat after short periods, so the result is taken from the high bits.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    // Both outcomes are counted, because the test would prove little if nearly all inputs were
    // refused or nearly all accepted; the checks at the end demand more than 100 of each.
    int tables = 0, refusals = 0;
    for (int run = 0; run < 3000; ++run) {
        std::string text;
        // Even runs start from a well-formed table, which gets past the first checks of the
        // reader; odd runs are up to 59 random characters, possibly none.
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
            // At most two bytes are overwritten and none added or removed. A hit on a separator or
            // a newline changes the shape of the table, a hit on a digit only a value.
            for (int k = static_cast<int>(next(3)); k > 0 && !text.empty(); --k)
                text[next(text.size())] = alphabet[next(alphabet.size())];
        } else {
            for (int k = static_cast<int>(next(60)); k > 0; --k) text += alphabet[next(alphabet.size())];
        }
        // The cast relies on the three header modes having the values 0 to 2.
        const HeaderMode mode = static_cast<HeaderMode>(next(3));
        try {
            const Table t = parse_table(text, "r.csv", mode);
            ++tables;
            ASSERT_GE(t.rows, 1) << text;
            ASSERT_GE(t.cols, 1) << text;
            // `rows` is widened before the multiplication, so the product is not computed in int.
            ASSERT_EQ(t.values.size(), static_cast<std::size_t>(t.rows) * t.cols) << text;
            ASSERT_EQ(t.lines.size(), static_cast<std::size_t>(t.rows));
            // Names are given for the whole table or not at all; a partial list would leave
            // columns without a name.
            ASSERT_TRUE(t.names.empty() || t.names.size() == static_cast<std::size_t>(t.cols));
            for (double v : t.values) ASSERT_TRUE(std::isfinite(v)) << text;
        } catch (const CliError& e) {
            ++refusals;
            const std::string m = e.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the file name.
            ASSERT_EQ(m.rfind("r.csv", 0), 0u) << m;
            ASSERT_EQ(m.find('\n'), std::string::npos) << m;
            ASSERT_EQ(e.status, 2);
        }
    }
    EXPECT_GT(tables, 100);
    EXPECT_GT(refusals, 100);
}

}  // namespace

namespace {

using torva::cli::TableReading;

// One piece on one thread, one line per piece, a few lines per piece, and
// every row read cell by cell.
const TableReading kReadings[] = {
    {1, TableReading::kPieceBytes, true}, {4, 1, true}, {3, 7, true}, {1, TableReading::kPieceBytes, false}};

// Compares two tables field by field. Its ASSERT lines return from this function only, so a caller
// that must stop at the first difference has to ask HasFailure itself.
void expect_same_table(const Table& a, const Table& b) {
    EXPECT_EQ(a.separator, b.separator);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.cols, b.cols);
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.lines, b.lines);
    // The sizes must agree before the loop, which uses the indices of `a` on `b` too.
    ASSERT_EQ(a.values.size(), b.values.size());
    // The values are compared by their bytes, which is stricter than ==: it tells -0 from 0, so a
    // sign lost on one reading path shows up.
    for (std::size_t k = 0; k < a.values.size(); ++k)
        ASSERT_EQ(std::memcmp(&a.values[k], &b.values[k], sizeof(double)), 0) << "value " << k;
}

// The outcome of a reading: the table, or the message that refused it.
struct Reading {
    // Left as constructed when the reading is refused, so the tables of two refused readings
    // compare as equal.
    Table table;
    // Empty when the reading succeeded.
    std::string message;
};

// Turns a refusal into a value, so that two ways of reading can be compared whether they succeed
// or fail. The assignment does not happen when parse_table throws.
Reading read_with(const std::string& text, HeaderMode header, const TableReading& how) {
    Reading r;
    try {
        r.table = parse_table(text, "d.csv", header, how);
    } catch (const CliError& e) {
        r.message = e.what();
    }
    return r;
}

// Tables read in pieces of whole lines on several threads: every layout the
// same as on one thread, rows numbered across the pieces.
TEST(TableReaderPieces, ReadEveryLayoutAsOnePieceDoes) {
    const char* texts[] = {
        "a,b\n1,2\n3,4\n",
        "\n\n\"x 1\"\t\"y,2\"\n-1.5\t+2e3\n\n\n7\t8\n",
        "  1   2\t 3\n\n4 5 6   \n\n\n\n7 8 9",
        "\xEF\xBB\xBFu, v\r\n\r\n 1 , 2\r\n3,4\r\n\r\n5 , \"6\"\r\n",
        "10,20\n1,2\n\n3,4\n",
        "1e-400 .5\n1e308 -0\n1.e5 0.0000000000000000001\n123456789012345678 -.25e-3\n",
    };
    for (const char* text : texts) {
        // Some texts are refused in some modes, for example "a,b" read as data under
        // HeaderMode::no. Such a pair still counts: the messages must then agree.
        for (HeaderMode mode : {HeaderMode::detect, HeaderMode::yes, HeaderMode::no}) {
            SCOPED_TRACE(text);
            // The reading in one piece on one thread is the reference. The loop below starts with
            // that same reading, so its first round only shows that it can be repeated.
            const Reading one = read_with(text, mode, kReadings[0]);
            for (const TableReading& how : kReadings) {
                const Reading r = read_with(text, mode, how);
                EXPECT_EQ(r.message, one.message);
                expect_same_table(r.table, one.table);
            }
        }
    }
}

// Bad tables read in pieces: the first error of the file is reported (the
// earliest line, its first bad cell), however many later pieces fail too.
TEST(TableReaderPieces, ReportTheFirstErrorOfTheFile) {
    const std::vector<BadCase> cases = {
        {"short_row_before_text", "a,b,c\n1,2,3\n\n4,5,6\n7,8\n9,x,1\n1,2\n", HeaderMode::detect,
         "d.csv, line 5, column 3 (\"c\"): the row ends after 2 values; the table has 3 columns (line 1)"},
        {"first_bad_cell_of_the_line", "1 2 3\n4 5 6\n7 NA x\n1 2\n", HeaderMode::detect,
         "d.csv, line 3, column 2: \"NA\", a missing value; every value must be given"},
        {"long_row_in_a_late_piece", "1,2\n3,4\n5,6\n7,8\n9,10\n11,12,13\n14\n", HeaderMode::detect,
         "d.csv, line 6, column 3: a value beyond the table's 2 columns (line 1)"},
        {"text_after_blank_lines", "\n\na;b\n\n\n1,\n", HeaderMode::detect,
         "d.csv, line 6, column 1 (\"a;b\"): expected a number, found \"1,\""},
        {"quoted_text", "u,v\r\n1,2\r\n\"3\",\"four\"\r\n5,\r\n", HeaderMode::detect,
         "d.csv, line 3, column 2 (\"v\"): expected a number, found \"four\""},
        {"not_finite_last_line", "1\t2\n3\t4\n5\t1e999", HeaderMode::detect,
         "d.csv, line 3, column 2: found \"1e999\", which is not a finite number"},
        {"header_then_blank_lines", "a,b\n\n\n  \n", HeaderMode::detect,
         "d.csv: a row of column names (line 1) but no rows of values"},
        {"blank_file", "\n\r\n \n\t\n", HeaderMode::detect, "d.csv: the file holds no values"},
    };
    for (const BadCase& c : cases) {
        for (const TableReading& how : kReadings) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(how.piece_bytes));
            EXPECT_EQ(read_with(c.text, c.header, how).message, c.message);
        }
    }
}

// The text of a generated table of rows x 4 numbers, written in varied forms
// (exponents, long digit strings, signs, blank and CRLF lines).
std::string generated_table(int rows, std::uint64_t seed) {
    // The text depends only on `rows` and `seed`, so the same table can be made again.
    std::uint64_t state = seed;
    const auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    std::string text = "w,x,y,z\n";
    char cell[64];
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The numerator lies from -2^29 up to just below 2^29 and the divisor is at least 1,
            // so the value stays within 536870912 of zero. This keeps the cast to int in the
            // default case below in range.
            const double v = (static_cast<double>(next(1u << 30)) - (1u << 29)) / (1.0 + next(100000));
            switch (next(4)) {
                case 0: std::snprintf(cell, sizeof cell, "%.6f", v); break;
                case 1: std::snprintf(cell, sizeof cell, "%.17g", v); break;
                case 2: std::snprintf(cell, sizeof cell, "%.3e", v); break;
                default: std::snprintf(cell, sizeof cell, "%+d", static_cast<int>(v)); break;
            }
            text += cell;
            // The last column ends the line, about one time in ten with CRLF. The random number is
            // drawn only there, as the conditional skips it after the first three columns.
            text += c < 3 ? "," : next(10) == 0 ? "\r\n" : "\n";
        }
        if (next(50) == 0) text += "\n";
    }
    return text;
}

TEST(TableReaderPieces, LargeTableIsTheSameOnEveryThreadCount) {
    const std::string text = generated_table(40000, 7);
    // Makes sure the text is longer than four default pieces; a shorter one might not be divided
    // at all, and the thread counts would then prove nothing.
    ASSERT_GT(text.size(), 4 * TableReading::kPieceBytes);
    const Table one = parse_table(text, "d.csv", HeaderMode::detect, {1});
    ASSERT_EQ(one.rows, 40000);
    for (const TableReading& how :
         {TableReading{0}, TableReading{4}, TableReading{7, 4096}, TableReading{1, TableReading::kPieceBytes, false}}) {
        SCOPED_TRACE(how.threads);
        expect_same_table(parse_table(text, "d.csv", HeaderMode::detect, how), one);
    }
    // Two bad cells far apart: the earlier is reported on every thread count.
    std::string bad = text;
    // `late` is a line end about 1000 bytes before the end of the text, `early` the first line end
    // after one third of it.
    const std::size_t late = bad.rfind('\n', bad.size() - 1000), early = bad.find('\n', bad.size() / 3);
    // The later row goes in first: an insertion at `early` would move the text behind it and make
    // the offset `late` wrong.
    bad.insert(late + 1, "1,2,3,x\n");
    bad.insert(early + 1, "1,,3,4\n");
    // The message from one thread is first shown to be about the empty cell, the earlier of the
    // two faults, before it serves as the reference for the other readings.
    const std::string message = read_with(bad, HeaderMode::detect, {1}).message;
    EXPECT_NE(message.find(": an empty cell; every value must be given"), std::string::npos) << message;
    for (const TableReading& how : {TableReading{0}, TableReading{4, 4096}})
        EXPECT_EQ(read_with(bad, HeaderMode::detect, how).message, message);
}

// Random tables and damage to them read as one piece, in pieces of a few
// bytes and cell by cell: the same table or the same message.
TEST(TableReaderPieces, RandomInputsReadTheSameInPieces) {
    // The newline stands twice, so damage splits lines more often and produces more short rows and
    // blank lines.
    const std::string alphabet = "0123456789.,-+eE \t\n\n\r\"aNnIf";
    std::uint64_t state = 1234;
    const auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    for (int run = 0; run < 3000; ++run) {
        std::string text;
        const int rows = 1 + static_cast<int>(next(12)), cols = 1 + static_cast<int>(next(4));
        const char sep = ",\t "[next(3)];
        if (next(2)) {
            for (int c = 0; c < cols; ++c) text += (c ? std::string(1, sep) : "") + "c" + std::to_string(c);
            text += '\n';
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c)
                text += (c ? std::string(1, sep) : "") + std::to_string(static_cast<int>(next(2000)) - 1000) + "." +
                        std::to_string(next(100));
            // About one row in eight is followed by a blank line, so the line numbers in messages
            // differ from the row numbers.
            text += next(8) ? "\n" : "\n\n";
        }
        // The text has at least one row of one cell here, so `next` is not called with a bound of
        // 0, which would divide by zero.
        for (int k = static_cast<int>(next(4)); k > 0; --k) text[next(text.size())] = alphabet[next(alphabet.size())];
        const HeaderMode mode = static_cast<HeaderMode>(next(3));
        const Reading one = read_with(text, mode, kReadings[0]);
        // The readings are one line per piece on three threads, pieces of 1 to 12 bytes on two,
        // and cell by cell on one.
        for (const TableReading& how :
             {TableReading{3, 1, true}, TableReading{2, 1 + next(12), true}, TableReading{1, 1, false}}) {
            const Reading r = read_with(text, mode, how);
            ASSERT_EQ(r.message, one.message) << text;
            expect_same_table(r.table, one.table);
            // A failed ASSERT inside expect_same_table does not end this test, so the check here
            // stops it and prints the input that caused the difference.
            if (::testing::Test::HasFailure()) FAIL() << text;
        }
    }
}

// A file large enough to be read in slices side by side gives what the read
// chunk by chunk gives: the table, and a line over the read limit refused
// (its length beyond the limit by less than a chunk where the read's chunks
// do not see it whole, and by more where they do).
TEST(TableReaderPieces, FilesReadInSlicesMatchTheReadInChunks) {
    const std::string path = ::testing::TempDir() + "/torva_slices_" + std::to_string(::getpid()) + ".csv";
    // Replaces the whole file, since "wb" empties it first. The ASSERT lines leave only this
    // lambda, not the test.
    const auto write = [&path](const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
    };
    const auto read_file_with = [&path](const TableReading& how) {
        Reading r;
        try {
            r.table = torva::cli::read_table(path, HeaderMode::detect, how);
        } catch (const CliError& e) {
            r.message = e.what();
        }
        return r;
    };
    // The same 67108864 characters at which the reader refuses a line in the test of endless
    // lines.
    const std::size_t limit = std::size_t{1} << 26;
    const std::string head = "a,b\n1,2\n";
    // The order matters, as the checks at the end pick the texts by index. The second text is one
    // character over the limit yet is not refused for its length; it fails later, as a number too
    // large for a double.
    const std::vector<std::string> texts = {
        generated_table(60000, 11),
        head + std::string(limit + 1, '7') + "\n3,4\n",          // seen whole by no chunk
        head + std::string(limit + 70000, '7') + "\n3,4\n",      // refused
        "\xEF\xBB\xBF" + std::string(limit + 70000, '5') + ",1",  // refused, at the end, after a BOM
    };
    // Files of 64 MiB and more are read in windows, twice (counted, then
    // parsed): the table and the first error are those of the text read whole.
    std::string big = "\xEF\xBB\xBF" + generated_table(1400000, 3);
    ASSERT_GT(big.size(), limit);
    // A row with the text "x" goes near the end and then a row of three values in the middle.
    // Inserting the late one first or second makes no difference here, because each position is
    // searched for afresh. The row in the middle is the one to report.
    std::string late_bad = big;
    late_bad.insert(late_bad.rfind('\n', late_bad.size() - 100) + 1, "\n\n1,2,x,4\n");
    late_bad.insert(late_bad.find('\n', late_bad.size() / 2) + 1, "1,2,3\n");
    std::vector<std::string> all = texts;
    all.push_back(big);
    all.push_back(late_bad);
    // Three ways must agree on each text: read_table on one thread, read_table on four, and
    // read_file followed by a parse of the whole text.
    for (const std::string& text : all) {
        write(text);
        const Reading one = read_file_with({1});
        const Reading many = read_file_with({4});
        EXPECT_EQ(many.message, one.message);
        expect_same_table(many.table, one.table);
        Reading whole;
        try {
            // The path is given as the table's name so that the messages match those of read_table
            // word for word.
            whole.table = parse_table(torva::cli::read_file(path), path, HeaderMode::detect, {1});
        } catch (const CliError& e) {
            whole.message = e.what();
        }
        EXPECT_EQ(one.message, whole.message);
        expect_same_table(one.table, whole.table);
    }
    // Agreement alone would also hold if the readings were wrong in the same way, so from here on
    // the expected results are stated outright. This one must name the short row in the middle,
    // not the "x" near the end.
    write(late_bad);
    EXPECT_NE(read_file_with({4}).message.find("the row ends after 3 values"), std::string::npos);
    write(big);
    EXPECT_EQ(read_file_with({4}).table.rows, 1400000);
    write(texts[3]);
    EXPECT_EQ(read_file_with({4}).message, "cannot read the file \"" + path + "\": line 1 is longer than " +
                                                std::to_string(limit) + " characters");
    write(texts[2]);
    EXPECT_EQ(read_file_with({4}).message, "cannot read the file \"" + path + "\": line 3 is longer than " +
                                                std::to_string(limit) + " characters");
    write(texts[1]);
    // The cell is quoted only by its first 40 characters and dots, which keeps a message about
    // millions of digits readable.
    EXPECT_EQ(read_file_with({4}).message,
              path + ", line 3, column 1 (\"a\"): found \"" + std::string(40, '7') + "...\", which is not a finite number");
    std::remove(path.c_str());
}

}  // namespace
