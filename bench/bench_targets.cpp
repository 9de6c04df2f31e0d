// The speed targets of the whole program, each with 1 thread and more, side
// by side in one run (thread counts 1, 2, 7 and 15; 0 means the default,
// every processor this process may use). Every run also reports
// `files_digest`, a digest of every file it wrote: the same figure on every
// thread count shows the files are the same byte for byte.
//
//   BM_TargetSearch     analysis 1, n = 1e4, p = 10, g = 4, q = 2, 10 random
//                       and 10 k-means starts
//   BM_TargetRange      analysis 2, g = 1..6, n = 2000, p = 10, q = 2, the
//                       same starts
//   BM_TargetBootstrap  analysis 3, g = 2 against 3, 19 replications,
//                       n = 1000, p = 6, q = 1, 5 random and 5 k-means starts
//   BM_TargetPartition  analysis 1 from the true partition, n = 1e6, p = 20,
//                       g = 4, q = 3 (read, fit, report)
//   BM_UnderLoad        with 15 busy processes started by the benchmark: the
//                       150 x 4 three-group example (g = 3, q = 3, 10 + 10
//                       starts) and n = 2e4, p = 10 from a partition (g = 4,
//                       q = 3), on 1 thread and on the default count
#include <benchmark/benchmark.h>

#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "parallel/team.h"

namespace {

namespace fs = std::filesystem;

using torva::bench::generated_data;

// FNV-1a over the names and contents of every file the run left beside
// b.dat, in name order; 30 bits of it, exact as a counter.
double files_digest() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::current_path()))
        if (e.path().filename() != "b.dat" && e.path().filename() != "answers.txt")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::uint64_t h = 1469598103934665603ULL;
    auto add = [&](const std::string& text) {
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    };
    for (const fs::path& f : files) {
        add(f.filename().string());
        std::ifstream in(f, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        add(all.str());
    }
    return static_cast<double>(h >> 34);
}

// One whole run from the answers (console discarded); the exit status.
int run_once(const std::string& answers) {
    return torva::bench::run_answers(answers, {"b.out", "b.m", "b.model", "b.boot", "fort.40"});
}

int threads_of(benchmark::State& state, int arg) { return torva::bench::thread_count(state.range(arg)); }

void run_target(benchmark::State& state, const fs::path& data, const std::string& answers,
                int threads) {
    omp_set_num_threads(threads);
    const torva::bench::Scratch scratch(data, true);
    double digest = 0.0;
    for (auto _ : state) {
        const int status = run_once(answers);
        if (status != 0) {
            state.SkipWithError(("exit status " + std::to_string(status)).c_str());
            break;
        }
        state.PauseTiming();
        digest = files_digest();
        state.ResumeTiming();
    }
    state.counters["threads"] = torva::usable_processors(torva::Execution{});
    state.counters["files_digest"] = digest;
}

// menu, files, rows, columns, columns used, transpose, q, scaling.
std::string head(int menu, int n, int p, int q) {
    return std::to_string(menu) + "\nb.dat\nb.out\nb.m\nb.model\n" + std::to_string(n) + "\n" +
           std::to_string(p) + "\n" + std::to_string(p) + "\n0\n" + std::to_string(q) + "\n0\n";
}
// Unrestricted matrices, automatic starts, normal components, the starts,
// one D per component, eigen loadings, seeds 1 2 3.
std::string auto_tail(int nrand, int nkmean) {
    return "2\n3\nn\n" + std::to_string(nrand) + "\n100\n" + std::to_string(nkmean) +
           "\n0\n0\n1\n2\n3\n";
}
// Unrestricted matrices, the partition after the data, one D per component,
// normal components.
const char* const kPartitionTail = "2\n1\n0\nn\n";

const int kThreadCounts[] = {1, 2, 7, 15};

void BM_TargetSearch(benchmark::State& state) {
    run_target(state, generated_data(10000, 10, 2, false), head(1, 10000, 10, 2) + "4\n" + auto_tail(10, 10),
               threads_of(state, 0));
}
BENCHMARK(BM_TargetSearch)->ArgName("threads")->Apply([](benchmark::internal::Benchmark* b) {
    for (int t : kThreadCounts) b->Arg(t);
})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TargetRange(benchmark::State& state) {
    run_target(state, generated_data(2000, 10, 2, false), head(2, 2000, 10, 2) + "1\n6\n" + auto_tail(10, 10),
               threads_of(state, 0));
}
BENCHMARK(BM_TargetRange)->ArgName("threads")->Apply([](benchmark::internal::Benchmark* b) {
    for (int t : kThreadCounts) b->Arg(t);
})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TargetBootstrap(benchmark::State& state) {
    run_target(state, generated_data(1000, 6, 1, false),
               head(3, 1000, 6, 1) + "b.boot\n19\n2\n" + auto_tail(5, 5), threads_of(state, 0));
}
BENCHMARK(BM_TargetBootstrap)->ArgName("threads")->Apply([](benchmark::internal::Benchmark* b) {
    for (int t : kThreadCounts) b->Arg(t);
})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TargetPartition(benchmark::State& state) {
    run_target(state, generated_data(1000000, 20, 3, true), head(1, 1000000, 20, 3) + "4\n" + kPartitionTail,
               threads_of(state, 0));
}
BENCHMARK(BM_TargetPartition)->ArgName("threads")->Arg(1)->Arg(2)->Arg(7)->Arg(15)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Fifteen processes that only spin, for the life of the object.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int k = 0; k < count; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
        ::usleep(200000);  // let the scheduler spread them
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Arguments: case (0 the three-group example, 1 n = 2e4 from a partition),
// threads (1, or 0 for the default).
void BM_UnderLoad(benchmark::State& state) {
    const bool example = state.range(0) == 0;
    const fs::path data = example ? torva::bench::examples_dir() / "three_groups.dat"
                                  : generated_data(20000, 10, 3, true);
    const std::string answers = example ? head(1, 150, 4, 3) + "3\n" + auto_tail(10, 10)
                                        : head(1, 20000, 10, 3) + "4\n" + kPartitionTail;
    const int threads = torva::bench::thread_count(state.range(1));
    BusyProcesses busy(15);
    run_target(state, data, answers, threads);
}
BENCHMARK(BM_UnderLoad)
    ->ArgNames({"case", "threads"})
    ->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace
