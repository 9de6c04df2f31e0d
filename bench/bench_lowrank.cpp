// The low-rank path: one iteration (the E-step pass, the accumulation and
// the update) at n = 10,000, g = 4 over p and q, with its arithmetic and
// its reads counted, to set beside the machine's dgemm rate and read
// bandwidth (BM_Dgemm in bench_dgemm.cpp, BM_StreamRead in bench_machine.cpp); and one
// iteration of each path from the same partition at small p (where they cross).
// Floating-point operations counted from the loops, per observation and
// component: the E-step 2pq (W' r) + 4p (centring, r^2 / D) + 2q^2 + 2q (the
// two triangular solves), the accumulation 2pq (R' (c y)) + 5p (centring,
// c r, r1, r2diag); per component, the terms and the update about
// 7pq^2 + 10pq. Bytes: the data read twice (8np by each pass).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "lowrank/correlation_start.h"
#include "lowrank/lowrank_support.h"
#include "lowrank/statistics.h"
#include "lowrank/update.h"
#include "lowrank/woodbury.h"
#include "torva/torva.h"

namespace {

using namespace torva::lowrank;

struct Problem {
    Model m;
    std::vector<double> x;
    int n = 0;
};

Problem problem(int n, int p, int g, int q) {
    std::mt19937_64 gen(1);
    std::normal_distribution<double> z(0.0, 1.0);
    Problem pr;
    pr.n = n;
    pr.m.g = g;
    pr.m.p = p;
    pr.m.q = q;
    pr.m.weights.assign(static_cast<std::size_t>(g), 1.0 / g);
    for (int e = 0; e < g * p; ++e) pr.m.means.push_back(0.3 * z(gen));
    for (int e = 0; e < g * p * q; ++e) pr.m.loadings.push_back(0.5 * z(gen));
    pr.m.d.assign(static_cast<std::size_t>(g) * p, 1.0);
    pr.x.resize(static_cast<std::size_t>(n) * p);
    for (double& v : pr.x) v = z(gen);
    return pr;
}

// The problem of the last setting, kept for the next (the settings differ
// in the thread count only, mostly; p = 20,000 is 1.6 GB to draw).
const Problem& cached_problem(int n, int p, int g, int q) {
    static Problem pr;
    if (pr.n != n || pr.m.p != p || pr.m.g != g || pr.m.q != q) {
        pr = Problem();
        pr = problem(n, p, g, q);
    }
    return pr;
}

void BM_LowRankIteration(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), p = static_cast<int>(state.range(1));
    const int q = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
    const int g = 4;
    const Problem& pr = cached_problem(n, p, g, q);
    MixtureTerms t;
    Statistics s;
    Posterior post;
    Model next;
    UpdateRules rules;
    for (auto _ : state) {
        (void)mixture_terms(pr.m, Constants::engine, t);
        chunk_statistics(pr.m, t, pr.x.data(), n, threads, s, post);
        (void)update(pr.m, t, s, rules, next);
        benchmark::DoNotOptimize(next.d.data());
    }
    const double dp = p, dq = q;
    const double flops = static_cast<double>(n) * g * (4.0 * dp * dq + 9.0 * dp + 2.0 * dq * dq + 2.0 * dq) +
                         g * (7.0 * dp * dq * dq + 10.0 * dp * dq);
    state.counters["GFLOP_s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["data_GB_s"] =
        benchmark::Counter(16.0 * n * dp * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["flops"] = flops;
    state.counters["data_bytes"] = 16.0 * n * dp;
}
BENCHMARK(BM_LowRankIteration)
    ->ArgNames({"n", "p", "q", "threads"})
    ->ArgsProduct({{10000}, {500, 2000, 5000, 20000}, {5, 20}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole fits of both paths from a partition, 30 iterations, one factor step
// each (the crossover of the automatic choice).
void BM_PathFit(benchmark::State& state) {
    const int p = static_cast<int>(state.range(0));
    const bool low = state.range(1) != 0;
    const int n = 4000, g = 4, q = static_cast<int>(state.range(2));
    Problem pr = problem(n, p, g, q);
    torva::Dataset d;
    d.n = n;
    d.p = p;
    d.x = pr.x;
    torva::FitRequest r;
    r.g_min = r.g_max = g;
    r.q = q;
    r.start = torva::StartKind::partition;
    for (int j = 0; j < n; ++j) r.partition.push_back(1 + j % g);
    r.max_iter = 30;
    r.tol = 1e-300;
    r.factor_steps = 1;
    r.threads = 1;
    r.path = low ? torva::Path::low_rank : torva::Path::dense;
    for (auto _ : state) benchmark::DoNotOptimize(torva::fit(d, r).fits.size());
}
BENCHMARK(BM_PathFit)
    ->ArgNames({"p", "low_rank", "q"})
    ->ArgsProduct({{10, 20, 30, 40, 60, 80, 160}, {0, 1}, {1, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A whole fit from the defaults (the strong search, its own D per
// component) with fewer observations than variables: 40 observations of
// 5,000 variables in two groups (tests/lowrank/fit_test.cpp's data), on
// one thread and on the default threads; the counters say whether the
// groups were recovered and what the final fit took.
void BM_FewObservationsFit(benchmark::State& state) {
    const torva::test::Simulated sim = torva::test::simulate(40, 5000, 2, 2, 0.3, 0.0, 21, true);
    torva::FitRequest r;
    r.g_min = r.g_max = 2;
    r.q = 2;
    r.search.seeds = {1, 2, 3};
    r.threads = static_cast<int>(state.range(0));
    torva::RunResult out;
    for (auto _ : state) out = torva::fit(sim.data, r);
    const torva::FitOutcome& f = out.fits[0];
    int same = 0;
    for (int j = 0; j < 40; ++j) same += (f.posteriors[static_cast<std::size_t>(j) * 2 + 1] > 0.5 ? 2 : 1) == sim.labels[static_cast<std::size_t>(j)];
    state.counters["recovered"] = (same == 40 || same == 0) ? 1.0 : 0.0;
    state.counters["iterations"] = f.iterations;
    state.counters["loglik"] = f.log_likelihood;
}
BENCHMARK(BM_FewObservationsFit)->ArgNames({"threads"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search's correlation start alone (the n x n correlations, the
// normalised affinity's top eigenpairs, k-means on the embedding) at n
// observations of 5,000 variables in two groups, on the threads given (0:
// the default); counters: the subspace sweeps and the multiply-adds of the
// correlations per second.
void BM_CorrelationPartition(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), p = 5000;
    const torva::test::Simulated sim = torva::test::simulate(n, p, 2, 2, 0.3, 0.0, 21, true);
    torva::Data d;
    d.nind = n;
    d.natt = p;
    d.ldx = p;
    d.view = sim.data.x.data();
    std::vector<double> cmean(p, 0.0), cvar(p, 0.0);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) cmean[k] += d.row(j)[k] / n;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) cvar[k] += (d.row(j)[k] - cmean[k]) * (d.row(j)[k] - cmean[k]) / (n - 1);
    CorrelationPartition part;
    for (auto _ : state) {
        torva::Rng rng;
        (void)torva::deterrandom(rng);
        part = correlation_partition({d, cmean, cvar, 2, torva::Execution{static_cast<int>(state.range(1))}}, rng);
    }
    state.counters["sweeps"] = part.sweeps;
    state.counters["corr_madds"] =
        benchmark::Counter(0.5 * n * static_cast<double>(n) * p, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CorrelationPartition)
    ->ArgNames({"n", "threads"})
    ->Args({40, 1})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({4000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
