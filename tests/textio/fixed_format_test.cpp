/*
 * Pins the text of fixed layouts character by character: single numbers in a field of given width,
 * then whole layouts run over lists of items, then the same text sent to an output unit. The
 * layouts follow Fortran's edit descriptors, so blanks, dropped zeros and the point where a repeat
 * starts all count.
 */
#include "textio/fixed_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/unit_capture.h"

namespace torva {
namespace {

struct FieldCase {
    double v;
    const char* text;
};

TEST(EditG, PlainBetweenATenthAndTenToTheNinthElseExponent) {
    const FieldCase cases[] = {
        {1.0, " 1.00000000    "},
        {0.1, "0.100000000    "},
        {0.09999999996, "0.100000000    "},  // rounds up into the plain band
        {0.05, "0.500000000E-01"},
        {-0.5, "-.500000000    "},
        {123.456, " 123.456000    "},
        {-1234.5, "-1234.50000    "},
        {123456789.0, " 123456789.    "},
        {999999999.4, " 999999999.    "},
        {999999999.6, "0.100000000E+10"},
        {1e9, "0.100000000E+10"},
        {-1e10, "-.100000000E+11"},
        {3.14159265358979e-5, "0.314159265E-04"},
        {1e-100, "0.100000000E-99"},
        {1e-101, "0.100000000-100"},
        {1e200, "0.100000000+201"},
    };
    for (const FieldCase& c : cases) EXPECT_EQ(edit_g(c.v, 15, 9), c.text) << c.v;
}

TEST(EditFields, TooWideFillsWithAsterisks) {
    EXPECT_EQ(edit_i(5, 3), "  5");
    EXPECT_EQ(edit_i(-10, 3), "-10");
    // 1000 needs four columns, and so does -100 with its sign.
    EXPECT_EQ(edit_i(1000, 3), "***");
    EXPECT_EQ(edit_i(-100, 3), "***");
    EXPECT_EQ(edit_f(0.5, 3, 2), ".50");  // the optional leading zero gives way first
    EXPECT_EQ(edit_f(-0.5, 4, 2), "-.50");
    EXPECT_EQ(edit_f(12.5, 3, 1), "***");
    EXPECT_EQ(edit_f(0.5, 15, 12), " 0.500000000000");
    EXPECT_EQ(edit_f(7.0, 4, 0), "  7.");
}

struct LayoutCase {
    const char* layout;
    std::vector<FmtItem> items;
    const char* text;
};

// When a layout ends with items left, a new line begins. With 4(F15.12,2X), 7 and four reals fill
// the first line and the last two reals restart at the group, without the I5. Output stops at the
// first data field that finds no item, so no bar follows the 5 in the case with '|'.
TEST(FormatFixed, Layouts) {
    const LayoutCase cases[] = {
        // no group: reversion to the whole layout
        {"(2X,10I4)", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         "     1   2   3   4   5   6   7   8   9  10\n    11  12\n"},
        {"(2X,10I5)", {3, 1000000}, "      3*****\n"},
        // reversion to the last group with its repeat count
        {"(2X,I5,8X,4(F15.12,2X))", {7, 0.5, -0.25, 1.0, 0.0, 0.125, 2.0},
         "      7         0.500000000000  -0.250000000000   1.000000000000   0.000000000000  \n"
         " 0.125000000000   2.000000000000  \n"},
        // after reversion the rest of the layout follows the group
        {"(1X,2(I2),'|')", {1, 2, 3, 4, 5}, "  1 2|\n 3 4|\n 5\n"},
        {"(//,2X,A2,I2,A12,I2)", {"g=", 1, "versus g=", 2}, "\n\n  g= 1   versus g= 2\n"},
        {"(//,2X,A8,I1,A8,I1,A3/)", {"2(log(L_", 3, ")-log(L_", 2, ")):"},
         "\n\n  2(log(L_3)-log(L_2)):\n\n"},
        {"(/2X,'Note: This sample did not converge in ',I5,' iterations.',/8X,'However the "
         "program will continue ','to print results ',/8X,'obtained from the last cycle ',"
         "'estimates.')",
         {1500},
         "\n  Note: This sample did not converge in  1500 iterations.\n"
         "        However the program will continue to print results \n"
         "        obtained from the last cycle estimates.\n"},
        {"(/2X,'Terminal error in matrix inversion. Err. code=',I3)", {5},
         "\n  Terminal error in matrix inversion. Err. code=  5\n"},
        {"(A16,I3,A10,G15.9,A8,G15.9)", {"#of components=", 2, "BIC=", 1234.5678, "-2LOGL=", -1e-3},
         " #of components=  2      BIC= 1234.56780     -2LOGL=-.100000000E-02\n"},
        {"(A20,G15.9)", {"Original data set:", 12.0}, "  Original data set: 12.0000000    \n"},
        {"(A15,I3,A2,G15.9)", {"Resample", 1, ":", 3.5}, "       Resample  1 : 3.50000000    \n"},
        {"(A3,A)", {"abcdef", "xyz"}, "abcxyz\n"},
        {"('it''s',I2)", {4}, "it's 4\n"},
        // items run out: the literals before the next field are still written
        {"(/2X,'abc',I3,'def')", {}, "\n  abc\n"},
    };
    for (const LayoutCase& c : cases) EXPECT_EQ(format_fixed(c.layout, c.items), c.text) << c.layout;
}

TEST(FormatFixed, ReversionWithoutFieldsIsRejected) {
    // Nothing in the repeated part can take the item left over, so repeating would never end. In
    // the second layout I2 takes 1 and the group (2X) has no field for 2.
    EXPECT_THROW(format_fixed("('x')", {1}), std::logic_error);
    EXPECT_THROW(format_fixed("(I2,(2X))", {1, 2}), std::logic_error);
}

// Every line goes through the whole layout again only without groups and
// slashes; then a line takes the layout's repeated data fields.
TEST(FormatFixed, ItemsPerLineOfLayoutsThatRestartEveryLine) {
    // The second layout has 3 + 2 + 1 = 6 data fields; blanks and literals do not count.
    const std::pair<const char*, int> cases[] = {
        {"(2X,10I4)", 10}, {"(2X,3I4,'|',2F6.2,A)", 6}, {"(2X,I5,8X,4(F15.12,2X))", 0},
        {"(I3/I4)", 0},    {"('x')", 0},
    };
    for (const auto& [layout, per] : cases) EXPECT_EQ(fixed_items_per_line(layout), per) << layout;
}

TEST(PutFixed, WritesTheLinesToTheUnit) {
    testing::UnitCapture cap;
    const std::vector<int> groups = {1, 2, 2, 1, 3};
    // Five values leave the ten-field line short; it still ends there, and the next call starts a
    // new one.
    put_fixed_ints(kReport, "(2X,10I4)", groups);
    put_fixed(kReport, "(2X,A,I2)", {"g=", 3});
    EXPECT_EQ(cap.text(kReport), "     1   2   2   1   3\n  g= 3\n");
}

}  // namespace
}  // namespace torva
