// Inputs of the command line that issue 24 found read wrongly: tables whose
// column names repeat, UTF-16 and CR-only files, bytes a terminal acts on
// in messages, and model files with numbers out of range or proportions
// that do not sum to 1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/model_file.h"
#include "cli/table_reader.h"
#include "cli/text_shown.h"

namespace {

using torva::cli::CliError;
using torva::cli::HeaderMode;
using torva::cli::parse_table;

// Reads the text as a table named d.csv and gives the message of the CliError that stops it, or an
// empty string when the table is read, so one EXPECT_EQ can hold a refusal or an acceptance. An
// exception of another type is not caught here and fails the calling test.
std::string refusal(const std::string& text, HeaderMode header = HeaderMode::detect) {
    try {
        parse_table(text, "d.csv", header);
    } catch (const CliError& e) {
        return e.what();
    }
    return "";
}

// Widens ASCII text to UTF-16 by setting a NUL byte beside each character: 'a' becomes 61 00 when
// little is true and 00 61 when it is false. This is right for ASCII alone, where the high byte is
// zero.
std::string utf16(const std::string& ascii, bool little, bool mark) {
    // The mark is U+FEFF in the byte order of the text. Neither literal holds a NUL, so both bytes
    // survive the conversion from a char pointer; the NULs of the text itself are appended as
    // single characters below.
    std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : ascii) {
        if (little) out += c, out += '\0';
        else out += '\0', out += c;
    }
    return out;
}

TEST(ReaderTexts, ColumnNamesMustDiffer) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"same_name_twice", "x1,x1,x3,x4\n1,2,3,4\n",
         "d.csv, line 1: columns 1 and 2 have the same name \"x1\"; every column needs a name of its own"},
        {"same_name_far_apart", "\n\na b c a\n1 2 3 4\n",
         "d.csv, line 3: columns 1 and 4 have the same name \"a\"; every column needs a name of its own"},
        {"quoted_names_alike", "\"a\",a\n1,2\n",
         "d.csv, line 1: columns 1 and 2 have the same name \"a\"; every column needs a name of its own"},
        {"an_empty_name_like_another", "V2,,x\n1,2,3\n",
         "d.csv, line 1: column 2 has no name, and \"V2\", the name it takes, is the name of column 1; every column "
         "needs a name of its own"},
        {"a_name_like_an_empty_one", "x,,V2\n1,2,3\n",
         "d.csv, line 1: column 2 has no name, and \"V2\", the name it takes, is the name of column 3; every column "
         "needs a name of its own"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.name;
    EXPECT_EQ(refusal("a,,c\n1,2,3\n"), "");  // an empty name of its own: V2
    EXPECT_EQ(refusal("1,1\n2,3\n"), "");     // no names: values may repeat
}

TEST(ReaderTexts, FilesOfOtherEncodingsAndLineEndsAreNamed) {
    const std::string keep = "save it as UTF-8 (or ASCII) text";
    // FF FE 00 00 also begins with the two bytes of the UTF-16 little-endian mark, so the UTF-32
    // case holds only if the longer mark is recognised first. Its string is built with an explicit
    // length of 8, as the literal would otherwise end at its first NUL.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"utf16_le_with_mark", utf16("a,b\n1,2\n", true, true),
         "d.csv: the file is UTF-16 text (it begins with a byte-order mark); " + keep},
        {"utf16_be_with_mark", utf16("a,b\n1,2\n", false, true),
         "d.csv: the file is UTF-16 text (it begins with a byte-order mark); " + keep},
        {"utf16_le", utf16("x1,x2\n1.5,2\n3,4\n", true, false),
         "d.csv: the file is UTF-16 text (little-endian, without a byte-order mark: a NUL byte beside every "
         "character); " + keep},
        {"utf16_be", utf16("x1,x2\n1.5,2\n3,4\n", false, false),
         "d.csv: the file is UTF-16 text (big-endian, without a byte-order mark: a NUL byte beside every "
         "character); " + keep},
        {"utf32_le_with_mark", std::string("\xFF\xFE\0\0a\0\0\0", 8),
         "d.csv: the file is UTF-32 text (it begins with a byte-order mark); " + keep},
        {"carriage_returns_alone", "a,b\r1,2\r3,4\r",
         "d.csv: its lines end with a carriage return alone (old Mac OS line ends); convert them to line feeds"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.name;
    // One line ended by a carriage return, and CR LF line ends, are read.
    EXPECT_EQ(refusal("1,2\r"), "");
    EXPECT_EQ(refusal("a,b\r\n1,2\r\n"), "");
}

TEST(ReaderTexts, BytesATerminalActsOnAreShownEscaped) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"nul_in_a_cell", std::string("a,b\n1,x\0y\n", 10),
         "d.csv, line 2, column 2 (\"b\"): expected a number, found \"x\\x00y\""},
        {"escape_sequence_in_a_cell", "a,b\n1,\x1b[2J\x1b[31mred\n",
         "d.csv, line 2, column 2 (\"b\"): expected a number, found \"\\x1b[2J\\x1b[31mred\""},
        {"escape_in_a_name", "a,\x1b]0;title\x07\n1,2\n3,x\n",
         "d.csv, line 3, column 2 (\"\\x1b]0;title\\x07\"): expected a number, found \"x\""},
        {"c1_control_in_a_cell", "a,b\n1,\xc2\x9b" "31m\n",
         "d.csv, line 2, column 2 (\"b\"): expected a number, found \"\\u009b31m\""},
        {"byte_not_utf8", "a,b\n1,\x9b" "31m\n",
         "d.csv, line 2, column 2 (\"b\"): expected a number, found \"\\x9b31m\""},
        {"tab_and_backslash_in_a_quoted_cell", "a,b\n1,\"x\ty\\z\"\n",
         "d.csv, line 2, column 2 (\"b\"): expected a number, found \"x\\ty\\\\z\""},
        {"utf8_kept", "a,b\n1,dur\xc3\xa9" "e\n", "d.csv, line 2, column 2 (\"b\"): expected a number, found \"dur\xc3\xa9" "e\""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.name;
    // The default limit is 40 characters and the dots come on top of it: 50 letters give 43
    // characters.
    EXPECT_EQ(torva::cli::printable(std::string(50, 'a')), std::string(40, 'a') + "...");
    EXPECT_EQ(torva::cli::printable("\xce\xbb\xce\xbb", 1), "\xce\xbb...");  // characters, not bytes
}

// ---- model.json --------------------------------------------------------------

std::string model_text() {
    // Two components, two variables and one factor. The cases below replace exact pieces of this
    // text, such as [5,6] or "g":2, so a change of spacing or digits here must be made there too.
    return R"({"g":2,"p":2,"q":1,"covariance":"unrestricted","common_d":false,"distribution":"t",
        "nu_option":"per_component","weights":[0.25,0.75],"means":[[0,0],[3,3]],"loadings":[[[1],[0]],[[0.5],[0.2]]],
        "specific_variances":[[1,1],[0.5,0.5]],"nu":[5,6],"centre":null,"scale":null,"columns":["a","b"]})";
}

// Changes the first occurrence of a piece and returns the copy; the caller's text stays as it was,
// so each case starts from the same good model.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // A piece that is not found is reported here by name; the replace below then throws
    // std::out_of_range, so a case cannot go on with an unchanged model.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ModelFileRules, NumbersOutOfRangeAndUnusableModelsNameTheFileAndField) {
    const std::string good = model_text();
    // The unchanged model must be read first; otherwise the refusals below could come from
    // something other than the piece replaced.
    EXPECT_NO_THROW(torva::cli::parse_model_json(good, "m.json"));
    // Numbers too large for a double are quoted as the file writes them, 1E+400 included. The sum
    // 0.25 + 0.749 = 0.999 misses 1 by 1e-3 and is refused, while 0.2500004 + 0.75 in the last
    // check misses it by 4e-7 and passes.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"g_overflows", replaced(good, "\"g\":2", "\"g\":1e999"),
         "m.json: \"g\" holds the number 1e999, which is beyond the range of a double"},
        {"mean_overflows", replaced(good, "[[0,0],[3,3]]", "[[0,0],[3,-1e999]]"),
         "m.json: \"means\" holds the number -1e999, which is beyond the range of a double"},
        {"nu_overflows", replaced(good, "[5,6]", "[5,1E+400]"),
         "m.json: \"nu\" holds the number 1E+400, which is beyond the range of a double"},
        {"weights_sum_to_2", replaced(good, "[0.25,0.75]", "[1.25,0.75]"),
         "m.json: \"weights\": the proportions sum to 2; they must sum to 1 (within 1e-6)"},
        {"weights_all_zero", replaced(good, "[0.25,0.75]", "[0,0]"),
         "m.json: \"weights\": the proportions sum to 0; they must sum to 1 (within 1e-6)"},
        {"weights_short_of_1", replaced(good, "[0.25,0.75]", "[0.25,0.749]"),
         "m.json: \"weights\": the proportions sum to 0.999; they must sum to 1 (within 1e-6)"},
        {"nu_option_unknown", replaced(good, "\"per_component\"", "\"each\""),
         "m.json: \"nu_option\" must be fixed, per_component, common or moments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            torva::cli::parse_model_json(c.text, "m.json");
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Within 1e-6 of 1: the rounding of written digits.
    EXPECT_NO_THROW(torva::cli::parse_model_json(replaced(good, "[0.25,0.75]", "[0.2500004,0.75]"), "m.json"));
}

}  // namespace
