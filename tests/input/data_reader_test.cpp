/*
 * Checks how a data matrix gets from free-form text into a State and is then centred and scaled. A
 * State is prepared with its dimensions and a column list; readx fills x, may change nind, natt
 * and sub[1], and leaves rows that are stepped by ldx. kstand forms the column means and variances
 * that standardise takes as input, so the two are called in that order. Console and report text is
 * captured and compared as well.
 */
#include "input/data_reader.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "support/text_source.h"
#include "support/unit_capture.h"
#include "textio/program_stop.h"

namespace torva {
namespace {

using testing::TextSource;
using testing::UnitCapture;

// Puts the column list in sub as 100, the number of columns, then the 1-based columns. dims(3, 4,
// {4, 2, 2}) gives {100, 3, 4, 2, 2}; without a list dims(4, 3) gives {100, 3, 1, 2, 3}, so sub[1]
// equals natt.
State dims(int nind, int natt, std::vector<int> cols = {}, int nattq = 1) {
    State s;
    s.nind = nind;
    s.natt = natt;
    s.nattq = nattq;
    if (cols.empty()) {
        cols.resize(static_cast<std::size_t>(natt));
        std::iota(cols.begin(), cols.end(), 1);
    }
    s.sub = {100, static_cast<int>(cols.size())};
    s.sub.insert(s.sub.end(), cols.begin(), cols.end());
    return s;
}

// Copies natt values from the start of each row, not ldx, so stored columns beyond natt stay out
// of the comparison.
std::vector<std::vector<double>> rows(const State& s) {
    std::vector<std::vector<double>> out;
    for (int j = 0; j < s.nind; ++j) out.emplace_back(s.row(j), s.row(j) + s.natt);
    return out;
}

// When nothing is thrown the text "no error" comes back, which equals none of the expected
// messages, so a missing error fails the comparison in the caller.
std::string read_error(State& s, const std::string& text) {
    TextSource src(text);
    try {
        readx(s, 0.0, src.reader());
    } catch (const InputError& e) {
        return e.what();
    }
    return "no error";
}

using Matrix = std::vector<std::vector<double>>;

TEST(Readx, PlainLayoutIgnoresLineBreaks) {
    const Matrix want = {{1, 2, 3}, {4, 5, 6}, {7.5, -8, 9e-3}, {10, 11, 12}};
    for (const char* text : {"1 2 3 4 5 6 7.5 -8 9e-3 10 11 12\n",
                             "1\n2\n3\n4\n5\n6\n7.5\n-8\n9e-3\n10\n11\n12\n",
                             "1,2\n3,4,5,6 7.5\n-8, 9e-3,10 11\n12"}) {
        UnitCapture cap;
        State s = dims(4, 3);
        TextSource src(text);
        ASSERT_EQ(readx(s, 0.0, src.reader()), 0);
        EXPECT_EQ(s.ldx, 3);
        EXPECT_EQ(rows(s), want) << text;
        EXPECT_EQ(cap.text(kConsole), "  - Read in of data sucessful\n");
        EXPECT_EQ(cap.text(kReport), "");
    }
}

// After the fourth value the rest of that line is dropped, so the next read starts at "2 1". Were
// it to go on directly behind the matrix, it would meet 99 and junk instead of labels.
TEST(Readx, WhatFollowsOnTheLastDataLineIsSkipped) {
    UnitCapture cap;
    State s = dims(2, 2, {}, 4);
    TextSource src("1 2\n3 4 99 junk\n2 1\n");
    ASSERT_EQ(readx(s, 0.0, src.reader()), 0);
    std::vector<int> labels(2);
    src.reader().read_ints(labels, "the partition");
    EXPECT_EQ(labels, (std::vector<int>{2, 1}));
}

// Stored rows become variables: 21, first on the second stored row, ends up as the second value of
// the first observation. nind and natt swap, and sub[1] has to follow natt. The sentence about
// transposing goes to the report alone, the new dimensions to both units.
TEST(Readx, TransposedThreeByFiveGivesFiveObservationsOfThree) {
    UnitCapture cap;
    State s = dims(3, 5, {}, 2);
    TextSource src("11 12 13 14 15\n21 22 23 24 25\n31 32 33 34 35\n");
    ASSERT_EQ(readx(s, 1.0, src.reader()), 0);
    EXPECT_EQ(s.nind, 5);
    EXPECT_EQ(s.natt, 3);
    EXPECT_EQ(s.sub[1], 3);
    EXPECT_EQ(rows(s), (Matrix{{11, 21, 31}, {12, 22, 32}, {13, 23, 33}, {14, 24, 34}, {15, 25, 35}}));
    EXPECT_EQ(cap.text(kConsole), " Transposed new dim=  5 3\n  - Read in of data sucessful\n");
    EXPECT_EQ(cap.text(kReport), " The data set has been transposed.\n Transposed new dim=  5 3\n");
}

// A matrix large enough to be read in pieces and turned in tiles shared
// among threads (the last tiles short): every value in its place on 1 and
// on 4 threads.
TEST(Readx, LargeTransposedMatrixOnEveryThreadCount) {
    UnitCapture cap;
    const int stored_rows = 17, stored_cols = 70001;  // 17 rows of 70001 values as stored
    std::string text;
    for (int i = 0; i < stored_rows; ++i) {
        // A value encodes its stored place as row * 100000 + column. Columns stop at 70000, so no
        // two of the 1190017 values are equal and a misplaced one shows.
        for (int j = 0; j < stored_cols; ++j) text += std::to_string(i * 100000 + j) + (j + 1 < stored_cols ? " " : "\n");
    }
    const int saved = omp_get_max_threads();
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        State s = dims(stored_rows, stored_cols, {}, 2);
        TextSource src(text);
        ASSERT_EQ(readx(s, 1.0, src.reader()), 0);
        ASSERT_EQ(s.nind, stored_cols);
        ASSERT_EQ(s.natt, stored_rows);
        int wrong = 0;
        for (int j = 0; j < s.nind; ++j)
            for (int k = 0; k < s.natt; ++k) wrong += s.X(j, k) != k * 100000.0 + j;
        EXPECT_EQ(wrong, 0) << threads << " threads";
    }
    omp_set_num_threads(saved);
}

TEST(Readx, SubsetTakesChosenColumnsOneObservationPerRead) {
    UnitCapture cap;
    // natt 4, columns 4, 2, 2: the first observation runs over two lines and
    // the values after its fourth are ignored; repeated columns are copied twice.
    State s = dims(3, 4, {4, 2, 2}, 6);
    TextSource src("1 2\n3 4 5 6\n5 6 7 8 extra\n9,10,11,12\n");
    ASSERT_EQ(readx(s, 1.0, src.reader()), 0);  // the transpose answer does not apply
    EXPECT_EQ(s.nind, 3);
    EXPECT_EQ(s.natt, 4);
    // readx leaves natt at the 4 columns of the file here, while three values are kept per
    // observation; rows goes by natt, so it is narrowed first.
    s.natt = s.sub[1];
    EXPECT_EQ(rows(s), (Matrix{{4, 2, 2}, {8, 6, 6}, {12, 10, 10}}));
    EXPECT_EQ(cap.text(kConsole), "  - Read in of data sucessful\n");
    EXPECT_EQ(cap.text(kReport), "");
}

TEST(Readx, ColumnOutsideTheStoredOnesStopsTheRun) {
    UnitCapture cap;
    State s = dims(2, 3, {1, 4});
    TextSource src("1 2 3\n4 5 6\n");
    try {
        readx(s, 0.0, src.reader());
        FAIL() << "no stop";
    } catch (const ProgramStop& stop) {
        EXPECT_EQ(stop.status, 2);
    }
    const char* line = " Column number 4 in the list of columns to use lies outside 1 to 3\n";
    EXPECT_EQ(cap.text(kConsole), line);
    EXPECT_EQ(cap.text(kReport), line);
}

TEST(Readx, UnreadableDataNamesTheValue) {
    UnitCapture cap;
    struct Case {
        State s;
        const char* text;
        const char* message;
    };
    Case cases[] = {
        {dims(3, 2), "1 2\n3 4\n5\n",
         "data.txt, line 4: expected value 6 of 6 of the data matrix, but the input ended"},
        {dims(3, 2), "1 2\n3 a4\n5 6\n",
         "data.txt, line 2: expected value 4 of 6 of the data matrix, found \"a4\""},
        {dims(3, 3, {1, 3}), "1 2 3\n4 5\n6\n",
         "data.txt, line 4: expected value 1 of 3 of observation 3 of the data matrix, but the input "
         "ended"},
        {dims(3, 3, {1, 3}), "1 2 3\n4 5 6\n7 . 9\n",
         "data.txt, line 3: expected value 2 of 3 of observation 3 of the data matrix, found \".\""},
    };
    for (Case& c : cases) EXPECT_EQ(read_error(c.s, c.text), c.message);
    EXPECT_EQ(cap.text(kConsole), "");
}

TEST(Readx, StorageThatCannotBeHadReturnsOne) {
    struct Case {
        State s;
        double itrans;
    };
    Case cases[] = {
        {dims(2000000000, 10), 0.0},
        {dims(2000000000, 10), 1.0},
        {dims(2000000000, 10, {1, 2}), 0.0},
        {dims(-5, 3), 0.0},
        {dims(3, 3), 0.0},  // made 2^30 x 2^30 below: the column list holds only its count
    };
    // 2^30 x 2^30 doubles come to 2^63 bytes, one more than a signed 64-bit count can hold.
    // Setting the sizes after dims avoids building a column list of 2^30 entries.
    cases[4].s.nind = cases[4].s.natt = cases[4].s.sub[1] = 1 << 30;
    for (Case& c : cases) {
        UnitCapture cap;
        TextSource src("1 2 3\n");
        EXPECT_EQ(readx(c.s, c.itrans, src.reader()), 1) << c.s.nind << " x " << c.s.natt;
        EXPECT_EQ(cap.text(kConsole), "");
        EXPECT_EQ(src.reader().line_number(), 0);  // nothing read
    }
}

// A file too short for the rows and columns answered: the read ends with the
// message of a full read, without storage for the values that are not there.
TEST(Readx, AFileTooShortForTheAnswersTakesNoStorageForThem) {
    struct Case {
        const char* name;
        State s;
        double itrans;
        const char* message;
    };
    const std::string path = ::testing::TempDir() + "/torva_short_" + std::to_string(::getpid()) + ".dat";
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Twelve values on four lines: value 13 is the first one missing, and at three columns per
    // observation the subset read fails at value 1 of observation 5.
    std::fputs("1 2 3\n4 5 6\n7 8 9\n10 11 12\n", f);
    std::fclose(f);
    const std::string at = path + ", line 5: expected value ";
    const std::vector<Case> cases = {
        {"plain", dims(2000000, 3), 0.0, "13 of 6000000 of the data matrix, but the input ended"},
        {"transposed", dims(3, 2000000), 1.0, "13 of 6000000 of the data matrix, but the input ended"},
        {"subset", dims(2000000, 3, {3, 1}), 0.0, "1 of 3 of observation 5 of the data matrix, but the input ended"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        UnitCapture cap;
        FreeReader data(nullptr, path);
        ASSERT_TRUE(data.open(path));
        std::string msg = "no error";
        try {
            readx(c.s, c.itrans, data);
        } catch (const InputError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, at + c.message);
        // Capacity is checked, not size, because it also shows room that was reserved and never
        // filled.
        EXPECT_LT(c.s.x.capacity(), 100u);  // the 6000000 values would take 48 MB
    }
    std::remove(path.c_str());
}

// An answer of 2 is neither 0 nor 1: readx returns 0 although x stays empty, so the return value
// alone does not show that data were read.
TEST(Readx, AnotherTransposeAnswerReadsNothing) {
    UnitCapture cap;
    State s = dims(2, 2);
    TextSource src("1 2\n3 4\n");
    ASSERT_EQ(readx(s, 2.0, src.reader()), 0);
    EXPECT_TRUE(s.x.empty());
    EXPECT_EQ(src.reader().line_number(), 0);
}

// The expected values copy the order of operations, since the comparison is exact and dividing a
// finished sum could differ in the last bits.
TEST(Kstand, MeansAndVariancesTermByTerm) {
    State s = dims(3, 2);
    s.x = {0.1, 3, 0.2, 3, 0.7, 3};
    s.ldx = 2;
    std::vector<double> m, v;
    int status = -1;
    kstand(s, m, v, status);
    EXPECT_EQ(status, 0);
    // each term is divided before it is added
    const double m0 = 0.1 / 3.0 + 0.2 / 3.0 + 0.7 / 3.0;
    const double d0 = 0.1 - m0, d1 = 0.2 - m0, d2 = 0.7 - m0;
    EXPECT_EQ(m[0], m0);
    EXPECT_EQ(v[0], d0 * d0 / 2.0 + d1 * d1 / 2.0 + d2 * d2 / 2.0);
    EXPECT_EQ(m[1], 3.0);
    EXPECT_EQ(v[1], 0.0);
}

TEST(Kstand, HandCheckedColumnAndASingleObservation) {
    State s = dims(4, 1);
    s.x = {1, 2, 3, 4};
    s.ldx = 1;
    std::vector<double> m, v;
    int status = 0;
    kstand(s, m, v, status);
    EXPECT_EQ(m[0], 2.5);
    EXPECT_DOUBLE_EQ(v[0], 5.0 / 3.0);  // divisor n - 1

    State one = dims(1, 2);
    one.x = {3, 4};
    one.ldx = 2;
    kstand(one, m, v, status);
    EXPECT_EQ(m, (std::vector<double>{3, 4}));
    EXPECT_TRUE(std::isnan(v[0]));  // 0 / 0
    // The result is the 0-based index of a column that cannot be scaled. A NaN variance has to
    // count as such; a test for v <= 0 would let it through, because comparisons with NaN are
    // false.
    EXPECT_EQ(standardise(one, m, v), 0);
    EXPECT_EQ(one.x, (std::vector<double>{3, 4}));
}

// The second column is ten times the first, so both standardise to the same values up to rounding,
// and -1 reports success. The -1 entries of the unused column must survive, which needs rows
// stepped by ldx and not by natt.
TEST(Standardise, CentresAndScalesTheUsedColumns) {
    State s = dims(4, 2);
    s.ldx = 3;  // a third stored column that is not used
    s.x = {1, 10, -1, 2, 20, -1, 3, 30, -1, 4, 40, -1};
    std::vector<double> m, v;
    int status = 0;
    kstand(s, m, v, status);
    EXPECT_EQ(m, (std::vector<double>{2.5, 25.0}));
    EXPECT_EQ(standardise(s, m, v), -1);
    const double sd0 = std::sqrt(v[0]);
    EXPECT_EQ(s.X(0, 0), (1 - 2.5) / sd0);
    EXPECT_EQ(s.X(3, 0), (4 - 2.5) / sd0);
    EXPECT_DOUBLE_EQ(s.X(3, 1), s.X(3, 0));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s.x[static_cast<std::size_t>(j) * 3 + 2], -1.0);
    kstand(s, m, v, status);
    EXPECT_NEAR(m[0], 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(v[1], 1.0);
}

// Columns 1 and 2, counted from 0, are constant and the lower index is returned. Column 0 could be
// scaled but must stay as it was, so the variances have to be checked before a value is changed.
TEST(Standardise, FirstColumnWithoutSpreadIsNamedAndNothingChanges) {
    State s = dims(3, 3);
    s.ldx = 3;
    s.x = {1, 5, 7, 2, 5, 7, 3, 5, 7};
    const std::vector<double> before = s.x;
    std::vector<double> m, v;
    int status = 0;
    kstand(s, m, v, status);
    EXPECT_EQ(standardise(s, m, v), 1);
    EXPECT_EQ(s.x, before);
    EXPECT_EQ(standardise(s, m, std::vector<double>{1.0, 1.0, -2.0}), 2);
}

}  // namespace
}  // namespace torva
