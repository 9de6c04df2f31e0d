/*
 * Pins the exact text that reals and records take on output. Reals are compared with literal
 * strings around each change of notation, then random ones are read back. Records are built by
 * chaining items and compared through str(), which carries no line end.
 */
#include "textio/freeform_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace torva {
namespace {

struct RealCase {
    double v;
    const char* text;
};

// Zero and magnitudes from 1e-7 up to, but not including, 1e6 print plainly: 999999.5 stays plain
// while 1e6 becomes 1.0E+06. Exponents have a sign and at least two digits.
TEST(FormatReal, NotationBands) {
    const RealCase cases[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.0, "123456.0"},
        {999999.5, "999999.5"},
        {static_cast<double>(0.001f), "0.0010000000474974513"},
        // lower edge of plain notation
        {1e-7, "0.0000001"},
        {-1.25e-7, "-0.000000125"},
        {std::nextafter(1e-7, 0.0), "9.999999999999998E-08"},
        {-2.5e-8, "-2.5E-08"},
        // upper edge
        {1e6, "1.0E+06"},
        {1.5e6, "1.5E+06"},
        {-123456789.0, "-1.23456789E+08"},
        {1e100, "1.0E+100"},
        {2.5e-300, "2.5E-300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const RealCase& c : cases) EXPECT_EQ(format_real(c.v), c.text) << c.v;
}

TEST(FormatReal, ReadsBackAsTheSameDouble) {
    // The fixed seed repeats the same engine sequence, so a failure can be reproduced.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> expo(-40, 40);
    for (int k = 0; k < 20000; ++k) {
        // Scaling by a power of two keeps the random mantissa bits, and magnitudes up to about
        // 1.1e13 cross both notation edges.
        const double v = std::ldexp(mant(gen), expo(gen));
        const std::string s = format_real(v);
        ASSERT_NE(s.find('.'), std::string::npos) << s;
        // Equality is exact, so losing one needed digit fails.
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    }
}

// A record cleared for the next line starts as a new one: its leading blank,
// and a text item not joined to the text before the clear.
TEST(Record, ClearedStartsAfresh) {
    Record r;
    r << "text" << 1.5;
    r.clear();
    r << "more" << 2;
    EXPECT_EQ(r.str(), " more 2");
    r.clear();
    EXPECT_EQ(r.str(), "");
}

TEST(Record, BlanksBetweenItemsAndTextJoins) {
    EXPECT_EQ((Record() << 5).str(), " 5");
    EXPECT_EQ((Record() << -12 << 3).str(), " -12 3");
    EXPECT_EQ(Record().integer(12345678901LL).str(), " 12345678901");
    EXPECT_EQ((Record() << "ab" << "cd" << 5 << "ef" << 2.5 << 3 << "g" << "h").str(),
              " abcd 5 ef 2.5 3 gh");
    EXPECT_EQ((Record() << " - Read in of data sucessful").str(), "  - Read in of data sucessful");
    // The text keeps its own trailing blank and the number adds another, hence two before 5.
    EXPECT_EQ((Record() << "Transposed new dim= " << 5 << 3).str(), " Transposed new dim=  5 3");
    const std::vector<double> v = {1.0, -0.5, 2e6};
    EXPECT_EQ((Record() << "Log-Determinants=" << std::span<const double>(v)).str(),
              " Log-Determinants= 1.0 -0.5 2.0E+06");
    // A char counts as text, so the string joins it.
    EXPECT_EQ((Record() << 'c' << "d").str(), " cd");
}

// The leading blank comes with the first item.
TEST(Record, EmptyWriteIsAnEmptyLine) { EXPECT_EQ(Record().str(), ""); }

}  // namespace
}  // namespace torva
