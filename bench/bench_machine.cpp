// What the machine itself allows: the same work on every thread, with 1
// thread and with all cores, so that the speed-up of the engine can be read
// against it. Three kernels: a throughput-bound one (twelve independent
// vector products per step, as in the distance and covariance sums), a
// latency-bound one (a single chain of dependent products) and a streaming
// one (each thread sums an array of its own, from the caches or from
// memory), and the read bandwidth of one array as large as the low-rank
// iteration's data, split among the threads (its other limit, OpenBLAS's
// dgemm rate, is torva_bench_dgemm: bench_dgemm.cpp). Every thread does the same amount of work, so ideal scaling
// keeps the time constant: the machine's own speed-up on t threads is
// t times the 1-thread time over the t-thread time.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

typedef double vec4 __attribute__((vector_size(32)));

double throughput_kernel(long steps) {
    vec4 a[12];
    for (int k = 0; k < 12; ++k) a[k] = vec4{1.0 + k, 1.0, 1.0, 1.0};
    const vec4 m = {1.0000001, 1.0000001, 1.0000001, 1.0000001};
    // Unrolled, so that the twelve vectors stay in registers (a loop over
    // them keeps them in memory, and the kernel then measures the stores).
    for (long i = 0; i < steps; ++i)
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) a[k] = a[k] * m;
    double s = 0.0;
    for (int k = 0; k < 12; ++k) s += a[k][0];
    return s;
}

double latency_kernel(long steps) {
    double a = 1.0;
    for (long i = 0; i < steps; ++i) a = a * 1.0000001 + 1e-9;
    return a;
}

// Sum of an array in four vectors of four, so that the adds keep up with
// any memory.
double stream_kernel(const double* x, std::size_t n) {
    vec4 s[4] = {};
    for (std::size_t j = 0; j + 16 <= n; j += 16)
        for (int k = 0; k < 4; ++k) {
            vec4 v;
            __builtin_memcpy(&v, x + j + 4 * k, sizeof v);
            s[k] += v;
        }
    return s[0][0] + s[1][1] + s[2][2] + s[3][3];
}

template <double (*Kernel)(long)>
void run(benchmark::State& state, long steps) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
    std::vector<double> result(static_cast<std::size_t>(threads), 0.0);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        result[static_cast<std::size_t>(omp_get_thread_num())] = Kernel(steps);
        benchmark::ClobberMemory();
    }
    state.counters["omp_threads"] = threads;
    state.counters["result"] = result[0];
}

void BM_FpThroughput(benchmark::State& state) { run<throughput_kernel>(state, 20000000); }
void BM_FpLatency(benchmark::State& state) { run<latency_kernel>(state, 100000000); }
BENCHMARK(BM_FpThroughput)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same at the thread counts of BM_EmIterationThreads.
void BM_FpThroughputThreads(benchmark::State& state) { run<throughput_kernel>(state, 20000000); }
BENCHMARK(BM_FpThroughputThreads)
    ->ArgName("threads")
    ->Args({1})->Args({2})->Args({4})->Args({8})->Args({12})->Args({13})->Args({14})->Args({15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FpLatency)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streaming: each thread reads an array of its own (written by that thread
// first, so that its pages and lines are its own) 16 times per iteration:
// 1 MiB each (the second-level cache and the shared third level: 15 MiB on
// 15 threads, about the size of the data of n = 1e5, p = 20) and 64 MiB
// each (from memory). "bytes_per_second" is the whole machine's rate.
void BM_StreamThreads(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const int threads = static_cast<int>(state.range(1));
    const std::size_t n = bytes / sizeof(double);
    std::vector<std::vector<double>> data(static_cast<std::size_t>(threads));
    std::vector<double> result(static_cast<std::size_t>(threads), 0.0);
#pragma omp parallel num_threads(threads)
    data[static_cast<std::size_t>(omp_get_thread_num())].assign(n, 1.0);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        {
            const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
            double s = 0.0;
            for (int r = 0; r < 16; ++r) s += stream_kernel(data[t].data(), n);
            result[t] = s;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 16 * static_cast<std::int64_t>(bytes) * threads);
    state.counters["omp_threads"] = threads;
    state.counters["result"] = result[0];
}
BENCHMARK(BM_StreamThreads)
    ->ArgNames({"MiB", "threads"})
    ->ArgsProduct({{1, 64}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Read bandwidth: one array of `MiB` (written first by the threads that
// read it, each its own contiguous share) summed once per iteration by
// `threads` threads (0: all cores), as a pass reads the data.
void BM_StreamRead(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    const std::size_t n = bytes / sizeof(double);
    std::vector<double> data(n);
    std::vector<double> result(static_cast<std::size_t>(threads), 0.0);
    const auto share = [&](int t, std::size_t& j0, std::size_t& j1) {
        const std::size_t per = (n / static_cast<std::size_t>(threads) + 15) / 16 * 16;
        j0 = std::min(n, per * static_cast<std::size_t>(t));
        j1 = std::min(n, j0 + per);
    };
#pragma omp parallel num_threads(threads)
    {
        std::size_t j0 = 0, j1 = 0;
        share(omp_get_thread_num(), j0, j1);
        for (std::size_t j = j0; j < j1; ++j) data[j] = 1.0;
    }
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        {
            std::size_t j0 = 0, j1 = 0;
            share(omp_get_thread_num(), j0, j1);
            result[static_cast<std::size_t>(omp_get_thread_num())] = stream_kernel(data.data() + j0, j1 - j0);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["omp_threads"] = threads;
    state.counters["result"] = result[0];
}
BENCHMARK(BM_StreamRead)
    ->ArgNames({"MiB", "threads"})
    ->ArgsProduct({{1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


}  // namespace
