// Whole runs of the torva binary with automatic starts, on the bundled
// three-group data with t components and on generated data large enough
// for every fit's loops to be shared among threads, with OMP_NUM_THREADS
// 1, 2, 3, 7 and 15: the console output, the exit status and every file the run
// writes must be the same byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/run_binary.h"

namespace fs = std::filesystem;

namespace {

using torva_e2e::slurp;
using torva_e2e::source_root;

struct Outcome {
    int status = -1;
    std::map<std::string, std::string> files;  // every file of the directory, stdout included
};

// Runs the binary in a fresh directory holding the data file (as `name`) and
// the answers, with the given OMP_NUM_THREADS; collects what it left there.
Outcome run_with_threads(const fs::path& binary, const fs::path& data, const std::string& name,
                         const std::string& answers, const std::string& threads) {
    Outcome out;
    const fs::path dir = torva_e2e::make_work_dir("torva_threads");
    if (dir.empty()) return out;
    fs::copy_file(data, dir / name);
    std::ofstream(dir / "answers.txt", std::ios::binary) << answers;
    out.status = torva_e2e::run_in(binary, dir, "answers.txt", {{"OMP_NUM_THREADS", threads}});
    for (const auto& entry : fs::directory_iterator(dir))
        out.files[entry.path().filename().string()] = slurp(entry.path());
    fs::remove_all(dir);
    return out;
}

struct Analysis {
    const char* title;
    const char* answers;  // on the data file as three.dat
    bool generated;       // the generated data rather than examples/three_groups.dat
};

// 4000 observations of 10 variables in three groups, from a fixed formula:
// large enough (n g (p(p+1)/2 + p) = 780,000 multiply-adds per E-step) for
// the loops of a fit to go to several threads.
fs::path generated_data() {
    static const fs::path path = [] {
        const fs::path dir = torva_e2e::make_work_dir("torva_threads_data");
        const fs::path file = dir / "big.dat";
        std::ofstream out(file);
        char line[32];
        for (int j = 0; j < 4000; ++j) {
            for (int k = 0; k < 10; ++k) {
                const double v = 3.0 * (j % 3) * (k % 2 ? 1.0 : -1.0) +
                                 std::sin(0.37 * j + 1.3 * k) + 0.5 * std::cos(0.11 * j * (k + 1));
                std::snprintf(line, sizeof line, "%9.4f", v);
                out << line;
            }
            out << "\n";
        }
        return file;
    }();
    return path;
}

// Analysis 1: three groups, t components with nu estimated per component.
const char* const kFitThreeGroups =
    "1\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "150\n4\n4\n0\n1\n0\n"  // rows, columns, columns used, no transpose, 1 factor, no scaling
    "3\n2\n3\n"             // g, unrestricted matrices, automatic starts
    "y\n2\n10\n10\n10\n"    // t components, nu estimated from 10 for each component
    "5\n50\n5\n0\n0\n"      // 5 random starts on half the data, 5 k-means, one D each, eigen loadings
    "11\n22\n33\n";         // seeds

// Analysis 3: the bootstrap of g = 2 versus 3, nu from moment estimates.
const char* const kBootstrapThreeGroups =
    "3\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "150\n4\n4\n0\n1\n0\n"
    "boot.txt\n3\n2\n"  // bootstrap file, 3 replications, g = 2
    "2\n3\n"
    "y\n4\n"
    "3\n100\n3\n0\n0\n"
    "5\n6\n7\n";

// Analysis 3 of one group against two, normal components, 4 replications.
const char* const kBootstrapOneGroup =
    "3\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "150\n4\n4\n0\n1\n0\n"
    "boot.txt\n4\n1\n"
    "2\n3\n"
    "n\n2\n100\n2\n0\n0\n"
    "8\n9\n10\n";

// Analysis 3 with 12 groups in 150 observations: searches that accept no
// start beside others that do, so some fits are skipped and give no statistic.
const char* const kBootstrapSkippedFits =
    "3\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "150\n4\n4\n0\n1\n0\n"
    "boot.txt\n2\n12\n"
    "2\n3\n"
    "n\n2\n100\n2\n0\n0\n"
    "8\n9\n10\n";

// Analysis 2 on the generated data: g = 2..3, normal components, 3 random
// and 3 k-means starts.
const char* const kRangeGenerated =
    "2\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "4000\n10\n10\n0\n2\n0\n"
    "2\n3\n2\n3\n"   // g from 2 to 3, unrestricted matrices, automatic starts
    "n\n3\n100\n3\n0\n0\n"
    "4\n5\n6\n";

// Analysis 1 on the generated data: normal components, random starts on
// 70 percent of the data (two draws per observation drawn) and k-means
// starts, fitted side by side, the last of them joined by idle threads.
const char* const kFitGeneratedSubsample =
    "1\nthree.dat\nrun.out\nrun.m\nrun.model\n"
    "4000\n10\n10\n0\n2\n0\n"
    "3\n2\n3\n"
    "n\n4\n70\n3\n0\n0\n"
    "7\n8\n9\n";

const Analysis kAnalyses[] = {
    {"fit of three groups", kFitThreeGroups, false},
    {"bootstrap of two versus three groups", kBootstrapThreeGroups, false},
    {"bootstrap of one versus two groups", kBootstrapOneGroup, false},
    {"bootstrap with skipped fits", kBootstrapSkippedFits, false},
    {"range of g on generated data", kRangeGenerated, true},
    {"fit of generated data from starts on part of it", kFitGeneratedSubsample, true},
};

TEST(Threads, EveryOutputFileIsTheSameOnAnyThreadCount) {
    const char* bin = std::getenv("TORVA_BINARY");
    ASSERT_TRUE(bin && *bin) << "TORVA_BINARY must name the built torva";
    const fs::path binary = fs::absolute(bin);
    for (const Analysis& a : kAnalyses) {
        SCOPED_TRACE(a.title);
        const fs::path data = a.generated ? generated_data()
                                          : source_root() / "examples" / "three_groups.dat";
        const Outcome one = run_with_threads(binary, data, "three.dat", a.answers, "1");
        EXPECT_EQ(one.status, 0);
        ASSERT_TRUE(one.files.count("run.out") && one.files.count("run.model"));
        EXPECT_NE(one.files.at("run.out").find("Posterior Probabilities"), std::string::npos);
        for (const char* threads : {"2", "3", "7", "15"}) {
            SCOPED_TRACE(threads);
            const Outcome other = run_with_threads(binary, data, "three.dat", a.answers, threads);
            EXPECT_EQ(other.status, 0);
            ASSERT_EQ(one.files.size(), other.files.size());
            for (const auto& [file, text] : one.files) {
                ASSERT_TRUE(other.files.count(file)) << file << " missing";
                EXPECT_TRUE(text == other.files.at(file)) << file << " differs";
            }
        }
    }
}

}  // namespace
