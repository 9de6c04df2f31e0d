// End-to-end runs of the program from an answer file, as a user would run it:
// analysis 1 on bench_1000x10.dat (g = 3, q = 2, 10 random and 10 k-means
// starts) and analysis 3 on bench_300x6.dat (g = 2 versus 3, q = 1, 19
// replications, 5 random and 5 k-means starts); and analysis 1 on generated
// data (bench_problem.h) with n = 1e4, 1e5, 1e6 and p = 10, 20, 50, g = 4,
// q = 3, 2 random and 2 k-means starts, with 1 thread and with all cores.
// Each run works in a scratch directory so the file names stay within the 30
// characters the dialogue reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <omp.h>
#include <unistd.h>

#include "bench_problem.h"
#include "driver/run.h"
#include "support/answers.h"
#include "textio/freeform_reader.h"
#include "textio/units.h"

namespace {

namespace fs = std::filesystem;

fs::path examples_dir() {
    if (const char* src = std::getenv("TORVA_SOURCE")) return fs::path(src) / "examples";
    return fs::path(__FILE__).parent_path().parent_path() / "examples";
}

fs::path scratch_dir() {
    return fs::temp_directory_path() / ("torva_bench_" + std::to_string(::getpid()));
}

// The scratch directory, entered while it lives, with the data file as b.dat.
class Scratch {
public:
    explicit Scratch(const std::string& data) : Scratch(examples_dir() / data, false) {}
    Scratch(const fs::path& data, bool link) {
        dir_ = scratch_dir();
        fs::create_directories(dir_);
        fs::remove(dir_ / "b.dat");
        if (link)
            fs::create_symlink(data, dir_ / "b.dat");
        else
            fs::copy_file(data, dir_ / "b.dat");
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

void run_benchmark_in(benchmark::State& state, const Scratch&, const std::string& answers) {
    for (auto _ : state) {
        const int status = run_once(answers);
        if (status != 0) {
            state.SkipWithError(("exit status " + std::to_string(status)).c_str());
            break;
        }
    }
}

void run_benchmark(benchmark::State& state, const std::string& data, const std::string& answers) {
    run_benchmark_in(state, Scratch(data), answers);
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

// The generated data file of n observations of p variables, written once per
// size beside the scratch directory and removed when the process ends.
fs::path generated_data(int n, int p) {
    struct Files {
        fs::path dir = fs::temp_directory_path() / ("torva_bench_data_" + std::to_string(::getpid()));
        ~Files() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static Files files;
    const fs::path path = files.dir / ("g_" + std::to_string(n) + "_" + std::to_string(p) + ".dat");
    if (!fs::exists(path)) {
        fs::create_directories(files.dir);
        torva::State s;
        torva::bench::make_data(s, n, p, 4, 3);
        torva::bench::write_data(s, path.string());
    }
    return path;
}

// Analysis 1, g = 4, q = 3, unrestricted matrices, normal components, 2
// random starts on all the data and 2 k-means starts, one D per component,
// eigen-based loadings, seeds 1 2 3.
std::string analysis1_answers(int n, int p) {
    torva::testing::Answers a;
    a.data = "b.dat";
    a.report = "b.out";
    a.script = "b.m";
    a.model = "b.model";
    a.rows = std::to_string(n);
    a.cols = a.use = std::to_string(p);
    a.factors = "3";
    a.groups = "4";
    return a.text();
}

// Arguments n, p, threads (0: every core).
void BM_Analysis1(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2)) : omp_get_num_procs();
    const fs::path data = generated_data(n, p);
    omp_set_num_threads(threads);
    run_benchmark_in(state, Scratch(data, true), analysis1_answers(n, p));
    state.counters["omp_threads"] = threads;
}
// Sizes whose run takes more than 60 s on the benchmark machine (15 cores)
// are left out: n = 1e6 with p = 20 or 50 on 1 thread.
BENCHMARK(BM_Analysis1)
    ->ArgNames({"n", "p", "threads"})
    ->ArgsProduct({{10000, 100000}, {10, 20, 50}, {1, 0}})
    ->Args({1000000, 10, 1})
    ->Args({1000000, 10, 0})
    ->Args({1000000, 20, 0})
    ->Args({1000000, 50, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
