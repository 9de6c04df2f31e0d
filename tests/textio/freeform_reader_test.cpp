/*
 * Holds the free-form reader to its rules on text in memory and on real files. Values may be
 * spread over lines in many ways, yet each read statement starts on a new line and drops what the
 * last one left. A failure is an InputError whose whole message is compared, since it names the
 * source, line and value. The longest test reads one list line by line and then in pieces, and
 * requires the same values, errors, line counts and remainder from both.
 */
#include "textio/freeform_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/text_source.h"

namespace torva {
namespace {

using testing::TextSource;

// Returns the message of the InputError that read raises; an exception of another type escapes and
// fails the test. As read is a plain function pointer, the cases can pass only lambdas without
// captures, so each builds its own vector.
std::string error_of(const std::string& text, void (*read)(FreeReader&)) {
    TextSource src(text);
    try {
        read(src.reader());
    } catch (const InputError& e) {
        return e.what();
    }
    return "no error";
}

// A list long enough to be read in pieces side by side, on real threads,
// from a stream in memory and from a file (read at several places at once),
// in windows of the default size and in windows of a few kilobytes (a list
// over many of them, a line longer than one): the values, the message of a
// failure (line numbers included) and what the next read statement finds
// are those of the reading line by line.
TEST(FreeReader, LongListsReadInPiecesAsLineByLine) {
    SideBySide side;
    side.team = 3;
    // Runs job once for each number from 0 to team - 1, number 0 on the calling thread. The joins
    // must come before the return: destroying a thread that is still joinable ends the program.
    side.run = [](int team, const std::function<void(int)>& job) {
        std::vector<std::thread> threads;
        for (int t = 1; t < team; ++t) threads.emplace_back(job, t);
        job(0);
        for (std::thread& t : threads) t.join();
    };
    // The process number keeps test programs that run at the same time out of each other's
    // directory.
    const std::string dir = ::testing::TempDir() + "/torva_pieces_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/list.dat";
    // n values, 1 to 9 a line with blank lines between (line `wide` holding
    // 700 values), then "77 88".
    auto list = [](int n, int bad_at, bool terminated, bool integer, int wide) {
        std::string text = "\n";
        // per runs 1, 2, ... 9 and starts over, so nine lines hold 45 values; line counts only
        // lines with values, from 0, not the blank ones between.
        for (int k = 0, per = 1, line = 0; k < n; ++line) {
            const int here = line == wide ? 700 : per;
            for (int c = 0; c < here && k < n; ++c, ++k)
                text += (k == bad_at ? std::string(integer ? "2.5" : "1.5x")
                                     : std::to_string(k % 1000) + (integer ? "" : ".25")) +
                        (c % 2 ? "," : " ");
            // Both kinds of line end occur in one list, and a blank line follows whenever the
            // count so far is a multiple of 7.
            text += k % 7 == 0 ? "\n\n" : "\r\n";
            per = per % 9 + 1;
        }
        text += terminated ? "77 88\n" : "77 88";
        return text;
    };
    struct Case {
        const char* title;
        int values, asked, bad_at;
        bool terminated, integer;
        int wide = -1;                // the line of 700 values, -1 none
        std::size_t line_limit = 0;   // 0: the default
    } cases[] = {
        {"exact", 40000, 40000, -1, true, false},
        {"more on the file", 40000, 39990, -1, true, false},
        {"unterminated last line", 40000, 40000, -1, false, false},
        {"bad value", 40000, 40000, 35001, true, false},
        {"bad value in the first window", 40000, 40000, 17, true, false},
        {"input ends", 40000, 40002, -1, false, false},
        {"a line wider than a window", 40000, 40000, -1, true, false, 3000},
        {"a line over the limit", 40000, 40000, -1, true, false, 3000, 4000},
        {"integers", 40000, 39999, -1, true, true},
        {"bad integer", 40000, 40000, 39998, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A first answer read line by line leaves bytes read ahead.
        const std::string text = "5 rows\n" + list(c.values, c.bad_at, c.terminated, c.integer, c.wide);
        {
            std::FILE* f = std::fopen(file.c_str(), "w");
            ASSERT_TRUE(f);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        struct Result {
            std::vector<double> v;
            std::vector<int> iv;
            std::string error;
            int after = 0;
            FreeReader::LineCount lines;
            long rest = -1, rest_at_once = -1;  // values left after the next answer, after the list
        };
        enum class How { line_by_line, pieces_in_memory, pieces_from_file };
        auto read = [&](How how, std::size_t window, Result& r) {
            // The two passes differ in what follows the list: the next answer and then the count
            // of the rest, or that count at once. Each needs a fresh source because counting uses
            // up the input. An error from either pass stays in r.
            for (const bool at_once : {false, true}) {
                // The text in memory carries the file's name, so that messages from both sources
                // can be compared whole.
                TextSource src(text, file);
                FreeReader from_file(nullptr, file);
                ASSERT_TRUE(from_file.open(file));
                FreeReader& in = how == How::pieces_from_file ? from_file : src.reader();
                if (window > 0) in.set_window(window);
                if (c.line_limit > 0) in.set_line_limit(c.line_limit);
                // No value of the list is negative, so a place left unfilled by one way of reading
                // differs from one filled by the other.
                r.v.assign(static_cast<std::size_t>(c.asked), -1.0);
                r.iv.assign(static_cast<std::size_t>(c.asked), -1);
                try {
                    EXPECT_EQ(in.read_int("the number of rows"), 5);
                    // Counting starts after the first answer, so its line is not among those
                    // looked at for three values.
                    in.count_lines(3);
                    if (how == How::line_by_line && c.integer)
                        in.read_ints(r.iv, "the partition");
                    else if (how == How::line_by_line)
                        in.read_reals(r.v, "the data matrix");
                    else if (c.integer)
                        in.read_ints(r.iv, "the partition", side);
                    else
                        in.read_reals(r.v, "the data matrix", side);
                    // Stopped before the next answer is read, so that the counts cover the list
                    // alone.
                    r.lines = in.stop_line_count();
                    if (at_once) {
                        // With 39990 of 40000 values taken this gives 12: the ten left over and
                        // the closing 77 and 88.
                        r.rest_at_once = in.count_rest();
                    } else {
                        // What is left on the list's last line is skipped here. In the case of
                        // 39999 integers one value is dropped, 77 is the answer and the rest is 1.
                        r.after = in.read_int("the next answer");
                        r.rest = in.count_rest();
                    }
                } catch (const InputError& e) {
                    r.error = e.what();
                }
            }
        };
        // The reading line by line is the reference for every source and window below.
        Result one;
        read(How::line_by_line, 0, one);
        for (const How how : {How::pieces_in_memory, How::pieces_from_file}) {
            // 0 keeps the default window. The wide line does not fit into 3001 bytes but does into
            // 20011.
            for (const std::size_t window : {std::size_t{0}, std::size_t{3001}, std::size_t{20011}}) {
                SCOPED_TRACE((how == How::pieces_from_file ? "from a file, window " : "in memory, window ") +
                             std::to_string(window));
                Result many;
                read(how, window, many);
                EXPECT_EQ(many.error, one.error);
                EXPECT_EQ(many.after, one.after);
                EXPECT_EQ(many.lines.first, one.lines.first);
                EXPECT_EQ(many.lines.last, one.lines.last);
                EXPECT_EQ(many.lines.one_matches, one.lines.one_matches);
                EXPECT_EQ(many.rest, one.rest);
                EXPECT_EQ(many.rest_at_once, one.rest_at_once);
                // After a failure only the message and the counts have to agree, not how far the
                // vectors were filled.
                if (one.error.empty()) {
                    EXPECT_TRUE(many.v == one.v);
                    EXPECT_TRUE(many.iv == one.iv);
                }
            }
        }
        // A short list leaves a line of values for the integer that follows.
        if (c.bad_at < 0 && c.asked == c.values && c.line_limit == 0) {
            EXPECT_TRUE(one.lines.one_matches);  // some lines hold 3 values
            EXPECT_EQ(one.error, "");
            EXPECT_EQ(one.after, 77);
        } else if (c.asked == c.values) {
            EXPECT_NE(one.error, "");
        }
    }
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

TEST(FreeReader, LineBreaksAndSeparatorsDoNotMatter) {
    // A comma with blanks or a tab around it is one separator, and the exponent letter may be e,
    // E, d or D: 4.0d1 is 40 and 5D-1 is 0.5. The third layout has no final line end.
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
    // The reads take 1 2, then 4, then 6.5, and the rest of each line is dropped, words included.
    // A name is the whole line, while a word loses the blanks around it and is cut to seven
    // characters.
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
    // The number is that of the line last read.
    EXPECT_EQ(r.line_number(), 6);
}

TEST(FreeReader, NamesKeepInnerBlanksAndLoseTheLineEnd) {
    TextSource src("my data.txt   \r\n\n");
    EXPECT_EQ(src.reader().read_name("the file name"), "my data.txt");
    // An empty line is an empty name and is not skipped, unlike blank lines before a number or a
    // word. Only the end of the input is an error for a name.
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
        // Only the start of the message is compared, since values such as nan and 1e400 get a
        // further clause about not being finite.
        EXPECT_NE(msg.find("expected a number for the scale, found"), std::string::npos) << bad;
    }
}

TEST(FreeReader, NonFiniteValuesAreNamedAndLongTokensShortened) {
    struct Case {
        std::string text, message;
    };
    const std::string tail = ", which is not a finite number";
    // A number too large for a double, such as 1D999, is reported like a written NaN or Infinity.
    // The token of 51 characters is shown as its first 40 and three dots, and a control character
    // as a question mark, which keeps messages short and printable.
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

// Only regular files open: a pipe without a writer is refused at once
// rather than waited for, and a device such as /dev/zero never ends.
TEST(FreeReader, OpensRegularFilesOnly) {
    const std::string dir = ::testing::TempDir() + "/torva_reader_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/pipe", plain = dir + "/plain.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::FILE* f = std::fopen(plain.c_str(), "w");
    std::fputs("1 2\n", f);
    std::fclose(f);
    // Starts without a stream; the same reader is used for the refused names and then for the
    // regular file, so a refusal must leave it usable.
    FreeReader r(nullptr, "");
    EXPECT_FALSE(r.open("/nonexistent/dir/file.txt"));
    EXPECT_FALSE(r.is_open());
    for (const std::string& name : {fifo, std::string("/dev/zero"), dir}) {
        // Cleared first, so that EINVAL can only come from this call and not from the one before.
        errno = 0;
        EXPECT_FALSE(r.open(name)) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    ASSERT_TRUE(r.open(plain));
    EXPECT_EQ(r.read_int("a value"), 1);
    r.close();
    ::unlink(fifo.c_str());
    ::unlink(plain.c_str());
    ::rmdir(dir.c_str());
}

// A line is bounded: one longer than the limit ends the read with a message
// that says so, wherever the read meets it.
TEST(FreeReader, ALineLongerThanTheLimitIsRefused) {
    struct Case {
        std::string text;
        void (*read)(FreeReader&);
        std::string message;  // "" read without error
    };
    // Exactly at the limit of 10, so this line is still read: the line end does not count. One
    // more character is refused, as are 11 zero bytes with no line end at all.
    const std::string ten(10, '7');
    const Case cases[] = {
        {"1 2\n" + ten + "\n", [](FreeReader& r) { std::vector<double> v(3); r.read_reals(v, "the data matrix"); }, ""},
        {"1 2\n" + ten + "7\n3\n",
         [](FreeReader& r) { std::vector<double> v(3); r.read_reals(v, "the data matrix"); },
         "data.txt, line 2: expected value 3 of 3 of the data matrix, but the line is longer than 10 characters"},
        {std::string(11, '\0'), [](FreeReader& r) { r.read_int("the number of rows"); },
         "data.txt, line 1: expected an integer for the number of rows, but the line is longer than 10 characters"},
        {"a_file_name_of_16\n", [](FreeReader& r) { r.read_name("the file name"); },
         "data.txt, line 1: expected the file name, but the line is longer than 10 characters"},
        {"\n\n" + ten + ten + "\n", [](FreeReader& r) { r.read_word("the answer"); },
         "data.txt, line 3: expected the answer, but the line is longer than 10 characters"},
    };
    for (const Case& c : cases) {
        TextSource src(c.text);
        src.reader().set_line_limit(10);
        std::string msg;
        try {
            // On success msg stays empty, which is what the first case expects.
            c.read(src.reader());
        } catch (const InputError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, c.message);
    }
}

// The lines a read meets, whether one holds the counted number of values, and
// the values left after the last one taken.
TEST(FreeReader, CountsLinesAndTheValuesLeft) {
    // The first read takes 1 to 4 and drops 5 and 6. The second starts at 7, passes the blank
    // fourth line and ends with 11.
    TextSource src("1 2 3\n4 5 6\n7 8 9 10\n\n11 12\n13\n");
    FreeReader& r = src.reader();
    std::vector<double> v(4);
    r.count_lines(2);
    r.read_reals(v, "the data matrix");
    const FreeReader::LineCount lines = r.stop_line_count();
    EXPECT_EQ(lines.first, 1);
    EXPECT_EQ(lines.last, 2);
    EXPECT_FALSE(lines.one_matches);
    std::vector<double> w(5);
    r.count_lines(2);
    r.read_reals(w, "the data matrix");  // lines 3 to 5, the fifth holding 2
    EXPECT_TRUE(r.stop_line_count().one_matches);
    EXPECT_EQ(r.count_rest(), 2);  // 12, left on the last line read, and 13
    // The first count used up the input, so nothing is left for a second.
    EXPECT_EQ(r.count_rest(), 0);
}

}  // namespace
}  // namespace torva
