// OpenBLAS's dgemm rate, a limit of the low-rank iteration
// (BM_LowRankIteration in torva_bench), in a program of its own: OpenBLAS
// starts its threads when it is loaded and they wait by spinning, which
// would take processors from every other benchmark of a program linked
// with it.
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <omp.h>

#include <cstddef>
#include <vector>

namespace {

// OpenBLAS's dgemm, C (m x n) = A (m x k) B (k x n), row-major, on
// `threads` of OpenBLAS's own threads (0: all cores). The shapes of the
// low-rank products: a block's rows times W (m = 256, k = p, n = q), the
// accumulation's R' times (c y) (m = p, k = 256, n = q), the first one
// transposed (m = q, n = 256), and a square one.
// GFLOP_s counts 2 m n k per call.
void BM_Dgemm(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    const int threads = state.range(3) > 0 ? static_cast<int>(state.range(3)) : omp_get_num_procs();
    openblas_set_num_threads(threads);
    std::vector<double> a(static_cast<std::size_t>(m) * k, 0.5), b(static_cast<std::size_t>(k) * n, 0.25),
        c(static_cast<std::size_t>(m) * n, 0.0);
    for (std::size_t e = 0; e < a.size(); ++e) a[e] = 1.0 / static_cast<double>(1 + e % 97);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.data(), k, b.data(), n, 0.0,
                    c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOP_s"] = benchmark::Counter(2e-9 * m * n * static_cast<double>(k),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["blas_threads"] = threads;
    state.SetLabel(openblas_get_corename());
}
BENCHMARK(BM_Dgemm)
    ->ArgNames({"m", "k", "n", "threads"})
    ->Args({256, 2000, 5, 1})->Args({256, 2000, 20, 1})->Args({5, 2000, 256, 1})->Args({20, 2000, 256, 1})
    ->Args({2000, 256, 5, 1})->Args({2000, 256, 20, 1})
    ->Args({2000, 2000, 2000, 1})->Args({2000, 2000, 2000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
