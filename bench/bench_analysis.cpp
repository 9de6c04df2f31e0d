// End-to-end runs of the program from an answer file, as a user would run it:
// analysis 1 on bench_1000x10.dat (g = 3, q = 2, 10 random and 10 k-means
// starts) and analysis 3 on bench_300x6.dat (g = 2 versus 3, q = 1, 19
// replications, 5 random and 5 k-means starts); and analysis 1 on generated
// data (bench_problem.h) with n = 1e4, 1e5, 1e6 and p = 10, 20, 50, g = 4,
// q = 3, 2 random and 2 k-means starts, with 1 thread and with all cores.
// Each run works in a scratch directory so the file names stay within the 30
// characters the dialogue reads.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <filesystem>
#include <string>

#include "bench_run.h"
#include "support/answers.h"

namespace {

namespace fs = std::filesystem;

using torva::bench::examples_dir;
using torva::bench::generated_data;
using torva::bench::Scratch;

// One whole run; the console output is discarded. Returns the exit status.
int run_once(const std::string& answers) { return torva::bench::run_answers(answers, {"b.boot"}); }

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
    run_benchmark_in(state, Scratch(examples_dir() / data, false), answers);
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
    const int threads = torva::bench::thread_count(state.range(2));
    const fs::path data = generated_data(n, p, 3, false);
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
