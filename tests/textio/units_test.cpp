#include "textio/units.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/unit_capture.h"

namespace torva {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class UnitFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("torva_units_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        units::close_all();
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST(Units, ShorthandsReachTheirUnitsInOrder) {
    testing::UnitCapture cap;
    console(Record() << "a" << 1);
    report(Record() << "b");
    console_and_report(Record() << "c" << 2.5);
    units::put(kReport, Record());
    units::put_text(kReport, "raw\n");
    EXPECT_EQ(cap.text(kConsole), " a 1\n c 2.5\n");
    EXPECT_EQ(cap.text(kReport), " b\n c 2.5\n\nraw\n");
}

TEST_F(UnitFiles, NewFilesAreTruncatedAppendFilesGrow) {
    units::open_new(kModel, "model.txt");
    units::put(kModel, Record() << 1.0);
    units::close(kModel);
    units::open_new(kModel, "model.txt");
    units::put(kModel, Record() << 2.0);
    units::close(kModel);
    EXPECT_EQ(slurp("model.txt"), " 2.0\n");

    units::open_append(kBoot, "boot.txt");
    units::put(kBoot, "first");
    units::close(kBoot);
    units::open_append(kBoot, "boot.txt");
    units::put(kBoot, "second");
    EXPECT_TRUE(units::is_open(kBoot));
    units::close(kBoot);
    EXPECT_FALSE(units::is_open(kBoot));
    EXPECT_EQ(slurp("boot.txt"), "first\nsecond\n");
}

TEST_F(UnitFiles, AnUnopenedUnitWritesToFortNumber) {
    units::put(kSide, Record() << 3 << -1.5);
    units::put(kSide, Record() << 4);
    units::flush(kSide);
    EXPECT_EQ(slurp("fort.40"), " 3 -1.5\n 4\n");
}

TEST_F(UnitFiles, AFileThatCannotBeCreatedIsAFileError) {
    EXPECT_THROW(units::open_new(kReport, "no/such/dir/report.txt"), FileError);
    EXPECT_FALSE(units::is_open(kReport));
}

}  // namespace
}  // namespace torva
