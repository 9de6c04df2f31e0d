// One EM iteration (E-step, M-step, factor step, as em runs them: the E-step
// also forms the M-step's weights and sums), and each of the three on its
// own (the M-step then forming all its sums), for a normal mixture of g = 4 factor analyzers with q = 3 on
// generated data started from the true partition, at n = 1e4, 1e5, 1e6 and
// p = 10, 20, 50, with 1 thread and with all cores (threads argument 0).
// Plus one whole EM fit at n = 2e4, p = 20. All output units go to a
// discarding stream.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "bench_problem.h"
#include "analyses/fit_results.h"
#include "parallel/block_sums.h"
#include "engine/em.h"
#include "engine/estep.h"
#include "engine/mstep.h"
#include "parallel/team.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"
#include "textio/units.h"

namespace {

using namespace torva;
using torva::bench::Problem;
using torva::bench::Silence;

constexpr int kG = 4, kQ = 3;

// The thread count of a benchmark argument: 0 means every core.
int threads_of(benchmark::State& state) {
    const int t = static_cast<int>(state.range(2));
    return t > 0 ? t : omp_get_num_procs();
}

// The work arrays of one fit, sized once as inside em, after the initial
// factor setup.
struct Iteration {
    Problem pr;
    std::vector<double> tau, xmahal, xvinv, xlogdet, xbeta, a, b;
    EstepWork ework;
    MstepWork mwork;
    FactorWork fwork;
    int ier = 0;
    double ll = 0.0;

    Iteration(int n, int p) {
        bench::make_problem(pr, n, p, kG, kQ);
        const std::size_t ng = static_cast<std::size_t>(n) * kG;
        tau.assign(ng, 0.0);
        xvinv.assign(kG * pr.s.pp(), 0.0);
        xlogdet.assign(kG, 0.0);
        xbeta.assign(static_cast<std::size_t>(kG) * p * kQ, 0.0);
        a.assign(kG, 0.0);
        b.assign(kG, 0.0);
        ework.size(n, kG, p, Execution{});
        mwork.size(n, kG, p, Execution{});
        fwork.size(p, kQ);
        StepOutcome outcome;
        ier = static_cast<int>(fsaset2(factor_view(pr.s), FactorFit{kG, xvinv, xlogdet, pr.xd, pr.xb}, pr.faopts,
                                       SetupSwitches{1.0, 0}, outcome));
    }
    void estep_() {
        Posteriors out{tau, xmahal};
        ier = static_cast<int>(estep(pr.s, pr.s, Inverses{kG, xvinv, xlogdet}, out, ework));
        ll = out.loglik;
    }
    // As within em: the E-step also forms the M-step's sums.
    void iteration_() {
        ework.sums = &mwork;
        estep_();
        ework.sums = nullptr;
        mstep_();
        factor_();
    }
    void mstep_() { ier = static_cast<int>(mstep(pr.s, pr.s, MstepInput{kG, tau, xmahal}, a, b, mwork)); }
    // The covariance sums alone, from the means and a of the last M-step.
    void xvar_() { calc_xvar(pr.s, pr.s, kG, tau, a, mwork); }
    void factor_() {
        ier = static_cast<int>(
            fsamsp(factor_view(pr.s), FactorFit{kG, xvinv, xlogdet, pr.xd, pr.xb, xbeta}, pr.faopts, fwork));
    }
};

enum class Part { Iteration, Estep, Mstep, Xvar, Factor };

void run_part(benchmark::State& state, Part part) {
    Silence quiet;
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    const int threads = threads_of(state);
    omp_set_num_threads(threads);
    Iteration it(n, p);
    if (it.ier != 0) {
        state.SkipWithError("factor setup failed");
        return;
    }
    it.estep_();  // every part starts from a filled tau
    it.mstep_();
    for (auto _ : state) {
        switch (part) {
            case Part::Iteration: it.iteration_(); break;
            case Part::Estep: it.estep_(); break;
            case Part::Mstep: it.mstep_(); break;
            case Part::Xvar: it.xvar_(); break;
            case Part::Factor: it.factor_(); break;
        }
        benchmark::ClobberMemory();
        if (it.ier > 0) {
            state.SkipWithError("iteration failed");
            break;
        }
    }
    state.counters["omp_threads"] = threads;
    state.counters["loglik"] = it.ll;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "p", "threads"});
    for (int n : {10000, 100000, 1000000})
        for (int p : {10, 20, 50})
            for (int t : {1, 0}) b->Args({n, p, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

// The speed-up with the thread count at n = 1e5, p = 20.
void thread_counts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "p", "threads"});
    for (int t : {1, 2, 4, 8, 12, 13, 14, 15}) b->Args({100000, 20, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

void BM_EmIteration(benchmark::State& state) { run_part(state, Part::Iteration); }
void BM_Estep(benchmark::State& state) { run_part(state, Part::Estep); }
void BM_Mstep(benchmark::State& state) { run_part(state, Part::Mstep); }
void BM_FactorStep(benchmark::State& state) { run_part(state, Part::Factor); }
void BM_CovarianceSums(benchmark::State& state) { run_part(state, Part::Xvar); }
BENCHMARK(BM_EmIteration)->Apply(sizes);
void BM_EmIterationThreads(benchmark::State& state) { run_part(state, Part::Iteration); }
BENCHMARK(BM_EmIterationThreads)->Apply(thread_counts);
BENCHMARK(BM_Estep)->Apply(sizes);
BENCHMARK(BM_Mstep)->Apply(sizes);
BENCHMARK(BM_FactorStep)->Apply(sizes);
BENCHMARK(BM_CovarianceSums)->Apply(thread_counts);

// Where sharing a fit among threads starts to pay: one iteration of small
// fits (g = 4) on 1, 2, 4, 8 and 15 threads with every loop shared whatever
// its size; "work_per_thread" is the E-step's multiply-adds per thread.
void BM_SharedThreshold(benchmark::State& state) {
    set_work_per_thread(0.0);
    run_part(state, Part::Iteration);
    set_work_per_thread(-1.0);
    const double n = static_cast<double>(state.range(0)), p = static_cast<double>(state.range(1));
    state.counters["work_per_thread"] =
        n * kG * (p * (p + 1) / 2 + p) / std::min<double>(threads_of(state), (n + 255) / 256);
}
BENCHMARK(BM_SharedThreshold)
    ->ArgNames({"n", "p", "threads"})
    ->ArgsProduct({{512, 1024, 2048, 4096, 8192, 16384}, {4, 10}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.2);

// What a step costs beyond its arithmetic: block sums over n = 1e5
// observations (391 blocks) whose blocks only write their partial sums, of
// the widths of the E-step's sums (92 doubles) and of the covariance sums
// (960 doubles) at g = 4, p = 20: handing the blocks out, zeroing and
// adding the partial sums, starting and joining the team.
void BM_StepOverhead(benchmark::State& state) {
    const int n = 100000;
    const int threads = static_cast<int>(state.range(1));
    const std::size_t width = state.range(0) != 0 ? 960 : 92;
    BlockSums bs;
    bs.size(width, threads);
    for (auto _ : state) {
        block_sums(
            threads, n, bs,
            [&](int, int j0, int nb, double* part) {
                for (std::size_t k = 0; k < width; ++k) part[k] = static_cast<double>(j0 + nb);
            },
            AddAll{width});
        benchmark::ClobberMemory();
    }
    state.counters["total"] = bs.total[0];
}
BENCHMARK(BM_StepOverhead)
    ->ArgNames({"wide", "threads"})
    ->ArgsProduct({{0, 1}, {1, 15}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A whole fit from the partition start (tolerance 0.001f, itmax 1500),
// with the results written (to the discarding stream), at n = 2e4, p = 20.
void BM_EmFit(benchmark::State& state) {
    Silence quiet;
    const int threads = threads_of(state);
    omp_set_num_threads(threads);
    Problem start;
    bench::make_problem(start, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                        kG, kQ);
    std::ostringstream con;  // the console, to count the iterations
    units::attach(kConsole, &con);
    double ll = 0.0;
    int ier = 0;
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Problem pr = start;
        con.str("");
        state.ResumeTiming();
        FitOptions o;
        o.iprog = 2;
        o.faopts = pr.faopts;
        const FitResult r = final_fit(pr.s, kG, pr.xb, pr.xd, o);
        ll = r.loglik;
        ier = r.status;
        benchmark::ClobberMemory();
        state.PauseTiming();
        units::flush(kConsole);
        const std::string text = con.str();
        iterations = 0;
        for (std::size_t at = text.find("at iteration"); at != std::string::npos;
             at = text.find("at iteration", at + 1))
            ++iterations;
        state.ResumeTiming();
    }
    units::attach(kConsole, &quiet.os);
    state.counters["omp_threads"] = threads;
    state.counters["loglik"] = ll;
    state.counters["ier"] = ier;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_EmFit)
    ->ArgNames({"n", "p", "threads"})
    ->Args({20000, 20, 1})
    ->Args({20000, 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
