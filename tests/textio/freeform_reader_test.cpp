#include "textio/freeform_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text_source.h"

namespace torva {
namespace {

using testing::TextSource;

std::string error_of(const std::string& text, void (*read)(FreeReader&)) {
    TextSource src(text);
    try {
        read(src.reader());
    } catch (const InputError& e) {
        return e.what();
    }
    return "no error";
}

TEST(FreeReader, LineBreaksAndSeparatorsDoNotMatter) {
    const char* layouts[] = {
        "1 2.5 -3\n4e1 .5 6\n",
        "1\n2.5\n-3\n4e1\n.5\n6\n",
        "1,2.5,-3,\t4E+01, 0.5 ,6",
        "\n\n  1 2.5 -3 4.0d1 5D-1 +6   \r\n",
    };
    for (const char* text : layouts) {
        TextSource src(text);
        std::vector<double> v(6);
        src.reader().read_reals(v, "the data matrix");
        EXPECT_EQ(v, (std::vector<double>{1, 2.5, -3, 40, 0.5, 6})) << text;
    }
}

TEST(FreeReader, EachReadStartsOnANewLine) {
    TextSource src("1 2 3 ignored words\n4 5\n6.5 7\nname of a file that is longer than thirty\n"
                   "  yes   \nverylongword\n");
    FreeReader& r = src.reader();
    std::vector<int> a(2);
    r.read_ints(a, "the partition");
    EXPECT_EQ(a, (std::vector<int>{1, 2}));
    EXPECT_EQ(r.read_int("the number of rows"), 4);
    EXPECT_EQ(r.read_real("the scale"), 6.5);
    EXPECT_EQ(r.read_name("the file name"), "name of a file that is longer than thirty");
    EXPECT_EQ(r.read_word("the answer"), "yes");
    EXPECT_EQ(r.read_word("the answer"), "verylon");
    EXPECT_EQ(r.line_number(), 6);
}

TEST(FreeReader, NamesKeepInnerBlanksAndLoseTheLineEnd) {
    TextSource src("my data.txt   \r\n\n");
    EXPECT_EQ(src.reader().read_name("the file name"), "my data.txt");
    EXPECT_EQ(src.reader().read_name("the file name"), "");
}

TEST(FreeReader, UnreadableInputNamesSourceLineAndValue) {
    struct Case {
        const char* text;
        void (*read)(FreeReader&);
        const char* message;
    };
    const Case cases[] = {
        {"1 2\n3 2.5 4\n",
         [](FreeReader& r) { std::vector<int> v(5); r.read_ints(v, "the partition"); },
         "data.txt, line 2: expected integer value 4 of 5 of the partition, found \"2.5\""},
        {"1 2\n3 x 4\n",
         [](FreeReader& r) { std::vector<double> v(5); r.read_reals(v, "the data matrix"); },
         "data.txt, line 2: expected value 4 of 5 of the data matrix, found \"x\""},
        {"1 2\n3\n",
         [](FreeReader& r) { std::vector<double> v(4); r.read_reals(v, "the data matrix"); },
         "data.txt, line 3: expected value 4 of 4 of the data matrix, but the input ended"},
        {"", [](FreeReader& r) { r.read_int("the number of rows"); },
         "data.txt, line 1: expected an integer for the number of rows, but the input ended"},
        {"abc\n", [](FreeReader& r) { r.read_real("the scale"); },
         "data.txt, line 1: expected a number for the scale, found \"abc\""},
        {"1e3\n", [](FreeReader& r) { r.read_int("g"); },
         "data.txt, line 1: expected an integer for g, found \"1e3\""},
        {"99999999999\n", [](FreeReader& r) { r.read_int("g"); },
         "data.txt, line 1: expected an integer for g, found \"99999999999\""},
        {"", [](FreeReader& r) { r.read_name("the file name"); },
         "data.txt, line 1: expected the file name, but the input ended"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text, c.read), c.message) << c.text;
}

TEST(FreeReader, OnlyPlainNumbersAreReals) {
    for (const char* bad : {"nan", "inf", "-inf", "+-5", "--5", "1.5e", "0x10", "1.2.3", "+", "-", "-.", "1e400", "1d5d"}) {
        const std::string msg =
            error_of(std::string(bad) + "\n", [](FreeReader& r) { r.read_real("the scale"); });
        EXPECT_NE(msg.find("expected a number for the scale, found"), std::string::npos) << bad;
    }
}

TEST(FreeReader, NonFiniteValuesAreNamedAndLongTokensShortened) {
    struct Case {
        std::string text, message;
    };
    const std::string tail = ", which is not a finite number";
    const Case cases[] = {
        {"1 NaN\n", "data.txt, line 1: expected value 2 of 2 of the data matrix, found \"NaN\"" + tail},
        {"-Infinity 2\n", "data.txt, line 1: expected value 1 of 2 of the data matrix, found \"-Infinity\"" + tail},
        {"1\n1D999\n", "data.txt, line 2: expected value 2 of 2 of the data matrix, found \"1D999\"" + tail},
        {"1 " + std::string(50, '7') + "x\n",
         "data.txt, line 1: expected value 2 of 2 of the data matrix, found \"" + std::string(40, '7') + "...\""},
        {"1 2\x01\n", "data.txt, line 1: expected value 2 of 2 of the data matrix, found \"2?\""},
    };
    for (const Case& c : cases) {
        TextSource src(c.text);
        std::string msg = "no error";
        try {
            std::vector<double> v(2);
            src.reader().read_reals(v, "the data matrix");
        } catch (const InputError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, c.message) << c.text;
    }
}

TEST(FreeReader, OpensFilesByName) {
    FreeReader r(nullptr, "");
    EXPECT_FALSE(r.open("/nonexistent/dir/file.txt"));
    EXPECT_FALSE(r.is_open());
}

}  // namespace
}  // namespace torva
