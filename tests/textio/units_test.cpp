#include "textio/units.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The side file is written beside its name and replaces it whole at the
// close: a run that shares the folder never sees it half-written.
TEST_F(UnitFiles, AnUnopenedUnitReplacesFortNumberWhenItCloses) {
    std::ofstream("fort.40") << "an earlier run\n";
    units::put(kSide, Record() << 3 << -1.5);
    units::put(kSide, Record() << 4);
    units::flush(kSide);
    EXPECT_EQ(slurp("fort.40"), "an earlier run\n");
    units::close(kSide);
    EXPECT_EQ(slurp("fort.40"), " 3 -1.5\n 4\n");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(".")) entries += e.path().filename() != "fort.40";
    EXPECT_EQ(entries, 0) << "the file written beside is left behind";
}

// A write or close that fails names the file and the system's reason, at the
// flush that meets it or at the close; the unit then takes no more lines.
TEST_F(UnitFiles, AWriteThatFailsIsAFileErrorNamingTheFile) {
    struct Case {
        const char* name;
        bool append;
        bool big;  // enough lines to fill the buffer before the close
    };
    for (const Case c : {Case{"stream_at_close", false, false}, Case{"stream_as_it_fills", false, true},
                         Case{"block_at_close", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.append) {
            units::open_append(kBoot, "/dev/full");
        } else {
            units::open_new(kBoot, "/dev/full");
        }
        std::string what;
        try {
            for (int k = 0; k < (c.big ? 20000 : 3); ++k) units::put(kBoot, Record() << "line" << k);
            units::close(kBoot);
        } catch (const FileError& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "cannot write to \"/dev/full\": No space left on device");
        if (units::is_open(kBoot)) {  // failed before its close: takes nothing more
            units::put(kBoot, "dropped");
            EXPECT_NO_THROW(units::close(kBoot));
        }
        EXPECT_FALSE(units::is_open(kBoot));
    }
}

// Each block of an appended file (what one open receives up to its close)
// reaches the file whole, even when several processes append at once.
TEST_F(UnitFiles, AppendedBlocksOfSeveralWritersNeverInterleave) {
    constexpr int kWriters = 4, kBlocks = 5, kLines = 5000;  // a block is larger than a unit's buffer
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int b = 0; b < kBlocks; ++b) {
                units::open_append(kBoot, "boot.txt");
                for (int k = 0; k < kLines; ++k) units::put(kBoot, Record() << w << b << k);
                units::close(kBoot);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream in(slurp("boot.txt"));
    int lines = 0, w = 0, b = 0, k = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        std::istringstream fields(line);
        int lw, lb, lk;
        fields >> lw >> lb >> lk;
        if (lines % kLines == 0) {
            w = lw;
            b = lb;
            k = 0;
        }
        ASSERT_TRUE(lw == w && lb == b && lk == k) << "line " << lines + 1 << ": " << line;
        ++k;
    }
    EXPECT_EQ(lines, kWriters * kBlocks * kLines);
}

TEST_F(UnitFiles, AFileThatCannotBeCreatedIsAFileError) {
    EXPECT_THROW(units::open_new(kReport, "no/such/dir/report.txt"), FileError);
    EXPECT_FALSE(units::is_open(kReport));
}

TEST_F(UnitFiles, LongLinesAndPartialTextKeepTheirOrder) {
    units::open_new(kReport, "report.txt");
    const std::string long_line(100000, 'x');  // longer than a unit's buffer
    units::put_text(kReport, "start of ");
    units::put_text(kReport, "a line\nhalf ");
    units::put(kReport, long_line);
    for (int k = 0; k < 5000; ++k) units::put(kReport, Record() << k);
    units::close(kReport);
    std::string want = "start of a line\nhalf " + long_line + "\n";
    for (int k = 0; k < 5000; ++k) want += " " + std::to_string(k) + "\n";
    EXPECT_EQ(slurp("report.txt"), want);
}

// A child writes numbered lines to two files and the console, then takes an
// interrupt at a chosen point: every line written before it is in its file,
// nothing after it, and no file ends inside a line.
struct Interrupted {
    int status;
    std::string report, model, console;
};

Interrupted interrupt_after(int lines, int sig, bool partial_tail) {
    int pipe_fd[2];
    EXPECT_EQ(::pipe(pipe_fd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fd[1], 1);
        ::close(pipe_fd[0]);
        units::install_interrupt_handlers();
        units::open_new(kReport, "report.txt");
        units::open_new(kModel, "model.txt");
        for (int k = 0; k < lines; ++k) {
            units::put(kReport, Record() << "report line" << k);
            if (k % 3 == 0) units::put(kModel, Record() << "model line" << k);
            if (k % 7 == 0) console(Record() << "console line" << k);
        }
        if (partial_tail) units::put_text(kReport, "an unfinished li");
        ::raise(sig);
        units::put(kReport, "after the signal");
        units::flush_all();
        ::_exit(0);
    }
    ::close(pipe_fd[1]);
    std::string out;
    char buf[4096];
    for (ssize_t r; (r = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
    ::close(pipe_fd[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return {status, slurp("report.txt"), slurp("model.txt"), out};
}

std::string numbered(const char* what, int lines, int every) {
    std::string s;
    for (int k = 0; k < lines; ++k)
        if (k % every == 0) s += std::string(" ") + what + " line " + std::to_string(k) + "\n";
    return s;
}

TEST_F(UnitFiles, AnInterruptWritesEveryWholeLineAndEndsWithItsNumber) {
    struct Case {
        int lines, sig;
        bool partial_tail;
    };
    // 20000 report lines pass the buffer size several times over.
    for (const Case c : {Case{0, SIGTERM, false}, Case{5, SIGINT, true}, Case{20000, SIGTERM, true},
                         Case{20001, SIGINT, false}, Case{20000, SIGHUP, true}, Case{7, SIGPIPE, false}}) {
        SCOPED_TRACE(c.lines);
        const Interrupted r = interrupt_after(c.lines, c.sig, c.partial_tail);
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_EQ(r.report, numbered("report", c.lines, 1));
        EXPECT_EQ(r.model, numbered("model", c.lines, 3));
        EXPECT_EQ(r.console, numbered("console", c.lines, 7));
    }
}

// A console that nobody reads blocks its write; an interrupt must still end
// the run at once, with the report's whole lines written.
TEST_F(UnitFiles, AnInterruptEndsARunWhoseConsoleWriteWaits) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    ::fcntl(pipe_fd[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fd[1], 1);
        ::close(pipe_fd[0]);
        units::install_interrupt_handlers();
        units::open_new(kReport, "report.txt");
        for (int k = 0;; ++k) {
            units::put(kReport, Record() << "report line" << k);
            console(Record() << "console line" << k);
            units::flush(kConsole);
        }
    }
    ::close(pipe_fd[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe is full long before
    ::kill(pid, SIGINT);
    int wstatus = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ::close(pipe_fd[0]);
            FAIL() << "the interrupt was held while the console write waited";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(pipe_fd[0]);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGINT);
    const std::string got = slurp("report.txt");
    ASSERT_FALSE(got.empty());
    const int lines = static_cast<int>(std::count(got.begin(), got.end(), '\n'));
    EXPECT_EQ(got, numbered("report", lines, 1));
}

}  // namespace
}  // namespace torva
