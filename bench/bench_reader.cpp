// Reading a 1,000,000 x 10 data file with readx (plain and transposed
// layouts), on 1 thread and on every processor the process may use.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <sstream>
#include <string>

#include "bench_values.h"
#include "input/data_reader.h"
#include "textio/units.h"

namespace {

using torva::bench::kCols;
using torva::bench::kRows;

// The data file, written once per process and removed at exit.
struct DataFile {
    // The process id in the name keeps two benchmark processes running at once from writing the
    // same file.
    std::string path = "/tmp/torva_bench_reader_" + std::to_string(::getpid()) + ".txt";
    DataFile() {
        std::FILE* f = std::fopen(path.c_str(), "w");
        // With no file written, the open in read_once fails and the benchmark is skipped with an
        // error.
        if (!f) return;
        torva::bench::for_each_value([f](double v, bool last) { std::fprintf(f, last ? "%.6f\n" : "%.6f ", v); });
        std::fclose(f);
    }
    ~DataFile() { std::remove(path.c_str()); }
};

const std::string& data_path() {
    // Built on the first call, so the file is written only if a reader benchmark runs, and later
    // calls reuse it.
    static DataFile file;
    return file.path;
}

void read_once(benchmark::State& st, double itrans) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(st.range(0) > 0 ? static_cast<int>(st.range(0)) : omp_get_num_procs());
    // Fetched before the timed loop, so writing the file is not measured.
    const std::string& path = data_path();
    std::ostringstream sink;  // keeps the reader's console lines off the benchmark output
    torva::units::attach(torva::kConsole, &sink);
    torva::units::attach(torva::kReport, &sink);
    for (auto _ : st) {
        torva::State s;
        s.nind = kRows;
        s.natt = kCols;
        s.nattq = 2;
        // Two leading entries, then the column numbers from 1: with 10 columns, 100, 10, 1, 2,
        // ..., 10.
        s.sub.assign(2 + kCols, 0);
        s.sub[0] = 100;
        s.sub[1] = kCols;
        std::iota(s.sub.begin() + 2, s.sub.end(), 1);
        torva::FreeReader data(nullptr, "");
        if (!data.open(path)) {
            st.SkipWithError("cannot open the data file");
            break;
        }
        if (torva::readx(s, itrans, data) != 0) {
            st.SkipWithError("no storage for the data");
            break;
        }
        benchmark::DoNotOptimize(s.x.data());
        // Emptied each pass so the captured text does not grow with the iteration count.
        sink.str("");
    }
    // The units hold a pointer to the local sink, so they are detached before it is destroyed;
    // both error breaks also come through here.
    torva::units::attach(torva::kConsole, nullptr);
    torva::units::attach(torva::kReport, nullptr);
    omp_set_num_threads(saved);
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(kRows) * kCols);
}

void BM_ReadxPlain(benchmark::State& st) { read_once(st, 0.0); }
void BM_ReadxTransposed(benchmark::State& st) { read_once(st, 1.0); }

}  // namespace

// Wall time is reported because the main thread's processor time would miss the other threads'
// work.
BENCHMARK(BM_ReadxPlain)->ArgName("threads")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadxTransposed)->ArgName("threads")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
