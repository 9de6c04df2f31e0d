#include "textio/freeform_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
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

// A list long enough to be read in pieces side by side, on real threads:
// the values, the message of a failure (line numbers included) and what the
// next read statement finds are those of the reading line by line.
TEST(FreeReader, LongListsReadInPiecesAsLineByLine) {
    SideBySide side;
    side.team = 3;
    side.run = [](int team, const std::function<void(int)>& job) {
        std::vector<std::thread> threads;
        for (int t = 1; t < team; ++t) threads.emplace_back(job, t);
        job(0);
        for (std::thread& t : threads) t.join();
    };
    // n values, 1 to 9 a line with blank lines between, then "77 88".
    auto list = [](int n, int bad_at, bool terminated) {
        std::string text = "\n";
        for (int k = 0, per = 1; k < n;) {
            for (int c = 0; c < per && k < n; ++c, ++k)
                text += (k == bad_at ? std::string("1.5x") : std::to_string(k % 1000) + ".25") +
                        (c % 2 ? "," : " ");
            text += k % 7 == 0 ? "\n\n" : "\r\n";
            per = per % 9 + 1;
        }
        text += terminated ? "77 88\n" : "77 88";
        return text;
    };
    struct Case {
        const char* title;
        int values, asked, bad_at;
        bool terminated;
    } cases[] = {
        {"exact", 40000, 40000, -1, true},
        {"more on the file", 40000, 39990, -1, true},
        {"unterminated last line", 40000, 40000, -1, false},
        {"bad value", 40000, 40000, 35001, true},
        {"input ends", 40000, 40002, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string text = list(c.values, c.bad_at, c.terminated);
        auto read = [&](bool pieces, std::vector<double>& v, std::string& error, int& after) {
            TextSource src(text);
            v.assign(static_cast<std::size_t>(c.asked), -1.0);
            try {
                if (pieces)
                    src.reader().read_reals(v, "the data matrix", side);
                else
                    src.reader().read_reals(v, "the data matrix");
                after = src.reader().read_int("the next answer");
            } catch (const InputError& e) {
                error = e.what();
            }
        };
        std::vector<double> one, many;
        std::string one_error, many_error;
        int one_after = 0, many_after = 0;
        read(false, one, one_error, one_after);
        read(true, many, many_error, many_after);
        EXPECT_EQ(many_error, one_error);
        EXPECT_EQ(many_after, one_after);
        // A short list leaves a line of reals for the integer that follows.
        if (c.bad_at < 0 && c.asked == c.values) {
            EXPECT_TRUE(many == one);
            EXPECT_EQ(one_error, "");
            EXPECT_EQ(one_after, 77);
        } else {
            EXPECT_NE(one_error, "");
        }
    }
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
