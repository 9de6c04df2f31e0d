// End-to-end runs of the program from an answer file, as a user would run it:
// analysis 1 on bench_1000x10.dat (g = 3, q = 2, 10 random and 10 k-means
// starts) and analysis 3 on bench_300x6.dat (g = 2 versus 3, q = 1, 19
// replications, 5 random and 5 k-means starts). Each run works in a scratch
// directory so the file names stay within the 30 characters the dialogue reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <unistd.h>

#include "driver/run.h"
#include "textio/freeform_reader.h"
#include "textio/units.h"

namespace {

namespace fs = std::filesystem;

fs::path examples_dir() {
    if (const char* src = std::getenv("TORVA_SOURCE")) return fs::path(src) / "examples";
    return fs::path(__FILE__).parent_path().parent_path() / "examples";
}

class Scratch {
public:
    explicit Scratch(const std::string& data) {
        dir_ = fs::temp_directory_path() / ("torva_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::copy_file(examples_dir() / data, dir_ / "b.dat", fs::copy_options::overwrite_existing);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~Scratch() {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

private:
    fs::path dir_, old_;
};

// One whole run; the console output is discarded. Returns the exit status.
int run_once(const std::string& answers) {
    std::remove("b.boot");  // the bootstrap file is appended to: start each run afresh
    {
        std::ofstream out("answers.txt");
        out << answers;
    }
    std::FILE* fp = std::fopen("answers.txt", "r");
    if (!fp) return -1;
    torva::FreeReader console(fp, "standard input", true);
    std::ostream discard(nullptr);
    torva::units::attach(torva::kConsole, &discard);
    const int status = torva::run_program(console);
    torva::units::attach(torva::kConsole, nullptr);
    torva::units::close_all();
    return status;
}

void run_benchmark(benchmark::State& state, const std::string& data, const std::string& answers) {
    Scratch scratch(data);
    for (auto _ : state) {
        const int status = run_once(answers);
        if (status != 0) {
            state.SkipWithError(("exit status " + std::to_string(status)).c_str());
            break;
        }
    }
}

// menu, files, rows, columns, subset, transpose, factors, scale, g, covariance
// option, initialisation, t components, random starts, percentage, k-means
// starts, common D, loadings method, seeds
const char* const kAnalysis1 =
    "1\nb.dat\nb.out\nb.m\nb.model\n1000\n10\n10\n0\n2\n0\n3\n2\n3\nn\n10\n100\n10\n0\n0\n1\n2\n3\n";

// as above with the bootstrap file, the replications and the tested g in place of g
const char* const kAnalysis3 =
    "3\nb.dat\nb.out\nb.m\nb.model\n300\n6\n6\n0\n1\n0\nb.boot\n19\n2\n2\n3\nn\n5\n100\n5\n0\n0\n1\n2\n3\n";

void BM_FitOneG_1000x10(benchmark::State& state) {
    run_benchmark(state, "bench_1000x10.dat", kAnalysis1);
}
BENCHMARK(BM_FitOneG_1000x10)->Unit(benchmark::kMillisecond);

void BM_Bootstrap_300x6(benchmark::State& state) {
    run_benchmark(state, "bench_300x6.dat", kAnalysis3);
}
BENCHMARK(BM_Bootstrap_300x6)->Unit(benchmark::kMillisecond);

}  // namespace
