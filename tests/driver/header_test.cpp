// The report header: the full block for a plain run, then the lines that
// depend on the analysis, the column subset, the D option and the family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/header.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using testing::UnitCapture;

// The arguments of one header call, preset to a plain run, so a test changes just the fields it is
// about.
struct Header {
    State s;
    int gmin = 2;
    int imode = 2;
    Faopts faopts = {1, 0, 0};
    std::string infile = "iris.dat";

    Header() {
        s.nind = 150;
        s.natt = 4;
        // The count equals natt, which keeps the column subset lines out of the header.
        s.sub = {100, 4};
        s.nattq = 2;
        s.ncov = 2;
        s.irobust = 0;
    }
    std::string text() {
        UnitCapture cap{kReport};
        prnt(s, gmin, imode, faopts, infile);
        return cap.text(kReport);
    }
};

// The added newline lets the first line match too. Both ends must fall on line boundaries, so "
// Number of Groups= 3" is not found in " Number of Groups= 30". The argument may span several
// lines joined by "\n", which then must follow each other directly.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Header, PlainRunBlock) {
    Header h;
    EXPECT_EQ(h.text(),
              " --------------------------------------\n"
              " Output from analysis of iris.dat                      \n"
              " --------------------------------------\n"
              " Fit a g-component normal mixture model for a\n"
              "      specified g\n"
              " Number of Rows= 150\n"
              " Number of Columns= 4\n"
              " Number of Factors= 2\n"
              " Number of Groups= 2\n"
              " Unrestricted Covariance Matrix\n"
              " Unrestricted Ds\n"
              " --------------------------------------\n"
              "\n");
}

// A range prints no analysis title, so the rule is followed at once by the row count, and the
// group count shown is gmin. The bootstrap puts its own title in that place.
TEST(Header, AnalysisLines) {
    Header range;
    range.imode = 3;
    range.gmin = 3;
    const std::string r = range.text();
    EXPECT_EQ(r.find("Fit a g-component"), std::string::npos);
    EXPECT_EQ(r.find("Bootstrap"), std::string::npos);
    EXPECT_TRUE(has_line(r, " Number of Groups= 3"));
    EXPECT_TRUE(has_line(r, " --------------------------------------\n Number of Rows= 150"));

    Header boot;
    boot.imode = 4;
    const std::string b = boot.text();
    EXPECT_TRUE(has_line(b, " --------------------------------------\n"
                            " Carry out a Bootstrap analysis of -2log(Lambda)\n"
                            " Number of Rows= 150"));
}

TEST(Header, ColumnSubsetShowsTheTypedCountAndTheList) {
    Header h;
    h.s.natt = 5;
    // Two columns, 4 and 2, out of five: the header prints the count from natt and the list in the
    // given order, unsorted.
    h.s.sub = {100, 2, 4, 2};
    EXPECT_TRUE(has_line(h.text(), " Number of  Columns= 5\n"
                                   " But we only use the following columns:\n"
                                   " 4 2\n"
                                   " Number of Factors= 2"));
}

TEST(Header, CovarianceAndDLines) {
    struct Case {
        int ncov, common;
        std::vector<std::string> want;  // the lines between the groups and the closing rule
    };
    // With equal covariances the D line disappears when D is common, but an unrestricted D is
    // still reported. With unrestricted covariances there is a D line either way.
    const std::vector<Case> cases = {
        {1, 1, {" Equal Covariance Matrix"}},
        {1, 0, {" Equal Covariance Matrix", " Unrestricted Ds"}},
        {2, 1, {" Unrestricted Covariance Matrix", " Common Ds"}},
        {2, 0, {" Unrestricted Covariance Matrix", " Unrestricted Ds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ncov) + " " + std::to_string(c.common));
        Header h;
        h.s.ncov = c.ncov;
        h.faopts[1] = c.common;
        // The comparison starts at the group count and runs to the end, so an extra or missing
        // line in between makes it fail.
        std::string want = " Number of Groups= 2\n";
        for (const auto& l : c.want) want += l + "\n";
        want += " --------------------------------------\n\n";
        const std::string got = h.text();
        // If the text were shorter than want, the subtraction below would wrap round and substr
        // would throw, hence the fatal check.
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(got.substr(got.size() - want.size()), want);
    }
}

TEST(Header, ComponentFamilyLines) {
    // Indexed by irobust. Entries 0 and 5 are empty: normal components and a value beyond the four
    // options add no line.
    const std::vector<std::vector<std::string>> want = {
        {},
        {"   Mixture of : Ts user defined NUs"},
        {"    Mixture of : Ts Iterative NU started at",
         "    user estimate with unequal NUs for all groups"},
        {"    Mixture of : Ts Iterative NU started at",
         "    user estimate with equal NUs for all groups"},
        {"    Mixture of : Ts Iterative NU started at",
         "    moment estimate with unequal NUs for all groups"},
        {},
    };
    for (int irobust = 0; irobust <= 5; ++irobust) {
        SCOPED_TRACE(irobust);
        Header h;
        h.s.irobust = irobust;
        // Starting from the D line makes an unexpected family line visible for the two empty
        // entries as well.
        std::string tail = " Unrestricted Ds\n";
        for (const auto& l : want[static_cast<std::size_t>(irobust)]) tail += l + "\n";
        tail += " --------------------------------------\n\n";
        const std::string got = h.text();
        EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    }
}

TEST(Header, NameFieldIsThirtyCharacters) {
    Header h;
    // The name has 34 characters and the field keeps 30, so ".dat" is cut off and the line must
    // end right after the x.
    h.infile = "a_data_file_with_a_long_name_x.dat";
    EXPECT_TRUE(has_line(h.text(), " Output from analysis of a_data_file_with_a_long_name_x"));
}

}  // namespace
}  // namespace torva
