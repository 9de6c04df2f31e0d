// Reading a 1,000,000 x 10 table with the command line's reader (a CSV with
// a header row, and the same values separated by blanks), on 1 thread and on
// every processor the process may use (argument 0), beside readx on the same
// numbers (BM_ReadxPlain, bench_reader.cpp). The processor time is the whole
// process's, every thread's together.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_values.h"
#include "cli/table_reader.h"

namespace {

using torva::bench::kCols;
using torva::bench::kRows;

// The two files, written once per process and removed at exit.
struct TableFiles {
    std::string csv = "/tmp/torva_bench_table_" + std::to_string(::getpid()) + ".csv";
    std::string txt = "/tmp/torva_bench_table_" + std::to_string(::getpid()) + ".txt";
    TableFiles() {
        std::FILE* c = std::fopen(csv.c_str(), "w");
        std::FILE* t = std::fopen(txt.c_str(), "w");
        if (!c || !t) return;
        for (int k = 0; k < kCols; ++k) std::fprintf(c, k + 1 < kCols ? "x%d," : "x%d\n", k + 1);
        torva::bench::for_each_value([c, t](double v, bool last) {
            std::fprintf(c, last ? "%.6f\n" : "%.6f,", v);
            std::fprintf(t, last ? "%.6f\n" : "%.6f ", v);
        });
        std::fclose(c);
        std::fclose(t);
    }
    ~TableFiles() {
        std::remove(csv.c_str());
        std::remove(txt.c_str());
    }
};

const TableFiles& files() {
    static TableFiles f;
    return f;
}

void read_table_once(benchmark::State& st, const std::string& path) {
    torva::cli::TableReading reading;
    reading.threads = static_cast<int>(st.range(0));
    for (auto _ : st) {
        torva::Dataset d =
            torva::cli::to_dataset(torva::cli::read_table(path, torva::cli::HeaderMode::detect, reading), {});
        if (d.n != kRows || d.p != kCols) {
            st.SkipWithError("the table was not read whole");
            break;
        }
        benchmark::DoNotOptimize(d.x.data());
    }
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(kRows) * kCols);
}

void BM_ReadTableCsv(benchmark::State& st) { read_table_once(st, files().csv); }
void BM_ReadTableBlanks(benchmark::State& st) { read_table_once(st, files().txt); }

}  // namespace

BENCHMARK(BM_ReadTableCsv)->ArgName("threads")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadTableBlanks)->ArgName("threads")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
