// What the machine itself allows: the same work on every thread, with 1
// thread and with all cores, so that the speed-up of the engine can be read
// against it. Two kernels: a throughput-bound one (twelve independent
// vector products per step, as in the distance and covariance sums) and a
// latency-bound one (a single chain of dependent products). Every thread
// does the same amount of work, so ideal scaling keeps the time constant;
// the reported "per_thread_speed" is the 1-thread time of this kernel
// divided by the time with the given thread count.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstddef>
#include <vector>

namespace {

typedef double vec4 __attribute__((vector_size(32)));

double throughput_kernel(long steps) {
    vec4 a[12];
    for (int k = 0; k < 12; ++k) a[k] = vec4{1.0 + k, 1.0, 1.0, 1.0};
    const vec4 m = {1.0000001, 1.0000001, 1.0000001, 1.0000001};
    for (long i = 0; i < steps; ++i)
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

}  // namespace
