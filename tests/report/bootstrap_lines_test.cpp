// The dialogue's lines of a bootstrap's events: a small bootstrap told as
// events gives the bootstrap file's blocks, the report's and console's
// headings and the side file's lines in the order the dialogue writes them.
#include "report/bootstrap_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/text_lines.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

using torva::testing::read_file;

// Gives each test a file path of its own and captures the console, report and side units, so that
// whole texts can be compared. The file is removed before and after, since one left by a stopped
// run could end up in what is read back.
class BootstrapLinesTest : public ::testing::Test {
protected:
    BootstrapLinesTest() {
        path = ::testing::TempDir() + "torva_boot_lines_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(path.c_str());
    }
    ~BootstrapLinesTest() override { std::remove(path.c_str()); }

    // One replicate r of g = 1 versus 2 in 3 observations of 2 variables and 1
    // factor, as the bootstrap tells it.
    static void replicate(BootstrapEvents& e, int r, double m2logl1, double m2logl2, bool side) {
        const ReplicateForm form{r, 3, 2, 1};
        e.replicate_begun(form, 1);
        // The offsets 7 and 11 keep BIC apart from -2LOGL in the output: 20.25 gives 27.25 for one
        // component, and 16.75 gives 27.75 for two.
        e.criterion(FitCriterion{r, 1, m2logl1 + 7.0, m2logl1, side});
        e.larger_begun(form, 2);
        e.criterion(FitCriterion{r, 2, m2logl2 + 11.0, m2logl2, side});
        // The statistic 2(log(L_2)-log(L_1)) is the drop in -2LOGL: 20.25 - 16.75 = 3.5.
        e.statistic(r, m2logl1 - m2logl2);
    }

    std::string path;
    testing::UnitCapture cap{kConsole, kReport, kSide};
};

TEST_F(BootstrapLinesTest, ReplicatesAndSummaryGiveTheDialoguesLines) {
    BootstrapLines lines(path);
    lines.started();
    replicate(lines, 0, 20.25, 16.75, false);
    lines.replicate_ended(0);
    replicate(lines, 1, 20.5, 18.0, false);
    lines.replicate_ended(1);
    // These values match the statistics told above: 3.5 for the original and 20.5 - 18.0 = 2.5 for
    // the resample. With one resample the unsorted and sorted blocks list the same lines.
    lines.summary(1, BootstrapValues{3.5, {2.5}, {1}});

    // Read while lines is still alive, so the text must have reached the file by the end of
    // summary, not only on destruction.
    EXPECT_EQ(read_file(path),
              " ORIGINAL SAMPLE\n"
              " #of components=  1      BIC= 27.2500000     -2LOGL= 20.2500000    \n"
              " #of components=  2      BIC= 27.7500000     -2LOGL= 16.7500000    \n"
              "      \n"
              " RESAMPLE: 1\n"
              " #of components=  1      BIC= 27.5000000     -2LOGL= 20.5000000    \n"
              " #of components=  2      BIC= 29.0000000     -2LOGL= 18.0000000    \n"
              "\n\n  g= 1   versus g= 2\n\n\n  2(log(L_2)-log(L_1)):\n\n"
              " *****UNSORTED OUTPUT*****\n"
              "       \n"
              "  Original data set: 3.50000000    \n"
              "       Resample  1 : 2.50000000    \n"
              "       \n"
              " *****SORTED OUTPUT*****\n"
              "       \n"
              "  Original data set: 3.50000000    \n"
              "       Resample  1 : 2.50000000    \n");
    // Both replicates share this text and differ only in the title put in for %s.
    const char* heading =
        "        ***************************\n"
        " DOING %s\n"
        " Number of Rows= 3\n Number of Columns= 2\n Number of Factors= 1\n Number of Groups= 1\n"
        "        ***************************\n"
        " Number of points= 3\n Number of Variables= 2\n Number of Components= 2\n";
    char original[512], resample[512];
    std::snprintf(original, sizeof original, heading, "ORIGINAL SAMPLE");
    std::snprintf(resample, sizeof resample, heading, "RESAMPLE: 1");
    EXPECT_EQ(cap.text(kReport), std::string("         *****STARTING BOOTSTRAP*****\n") + original + resample);
    EXPECT_EQ(cap.text(kConsole), " DOING ORIGINAL SAMPLE\n DOING RESAMPLE: 1\n");
    // Both replicates passed side as false, which keeps their criteria out of the side file.
    EXPECT_EQ(cap.text(kSide), "");
}

// A partition start's run: its criteria and its sample also go to the side
// file, and replicates asked for end it after the original pair.
TEST_F(BootstrapLinesTest, APartitionStartWritesTheSideFileAndRefusesReplicates) {
    BootstrapLines lines(path);
    replicate(lines, 0, 20.25, 16.75, true);
    const std::vector<double> sample = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    lines.sample_drawn(sample, 3, 2);
    lines.replicate_ended(0);
    lines.replicates_refused();

    // Record forms the expected lines, so the number spacing need not be spelled out; the order is
    // components, BIC, -2LOGL.
    Record c1, c2;
    c1 << 1 << 27.25 << 20.25;
    c2 << 2 << 27.75 << 16.75;
    std::string side = c1.str() + "\n" + c2.str() + "\n";
    for (int j = 0; j < 3; ++j) {
        Record row;
        // The sample is stored observation by observation: row j starts at 2j, which gives (1, 2),
        // (3, 4) and (5, 6).
        row << std::span<const double>(sample).subspan(static_cast<std::size_t>(j) * 2, 2);
        side += row.str() + "\n";
    }
    EXPECT_EQ(cap.text(kSide), side);
    EXPECT_EQ(cap.text(kConsole),
              " DOING ORIGINAL SAMPLE\n"
              " When we use the option\n initial partition of data\n"
              " number of bootstrap replications\n MUST BE ZERO.\n");
    // No summary was told, so its heading must be absent.
    EXPECT_EQ(read_file(path).find("UNSORTED"), std::string::npos);
}

}  // namespace
}  // namespace torva
