// One EM iteration (E-step, M-step, factor step) and one whole EM fit of a
// normal mixture of factor analyzers with n = 20000, p = 20, q = 3, g = 4 on
// generated data: four groups with their own means and loadings, started
// from the true partition. All output units go to a discarding stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "engine/em.h"
#include "engine/estep.h"
#include "engine/mstep.h"
#include "factor/factor_setup.h"
#include "factor/factor_step.h"
#include "textio/units.h"

namespace {

using namespace torva;

constexpr int kN = 20000, kP = 20, kQ = 3, kG = 4;

struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Silence {
    NullBuf buf;
    std::ostream os{&buf};
    Silence() {
        for (int u : {kConsole, kReport, kScript, kModel, kStderr}) units::attach(u, &os);
    }
    ~Silence() {
        for (int u : {kConsole, kReport, kScript, kModel, kStderr}) units::attach(u, nullptr);
    }
};

struct Problem {
    State s;
    std::vector<double> xb, xd;
    Faopts faopts{1, 0, 0};
};

// Generated data and the partition start: proportions, means and covariance
// matrices (divisor n_i) of the true groups.
void make_problem(Problem& pr) {
    State& s = pr.s;
    s.nind = kN;
    s.natt = kP;
    s.nattq = kQ;
    s.ldx = kP;
    s.ncov = 2;
    s.irobust = 0;
    allocate_model(s, kG);
    std::uint64_t seed = 987654321;
    auto uniform = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
    };
    auto normal = [&] {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    std::vector<double> load(static_cast<std::size_t>(kG) * kP * kQ);
    for (double& v : load) v = normal();
    s.x.resize(static_cast<std::size_t>(kN) * kP);
    std::vector<int> group(kN);
    for (int j = 0; j < kN; ++j) {
        const int c = j % kG;
        group[j] = c;
        double z[kQ];
        for (double& v : z) v = normal();
        for (int k = 0; k < kP; ++k) {
            double v = 3.0 * c * ((k % 3) - 1) + 0.7 * normal();
            for (int l = 0; l < kQ; ++l) v += load[(c * kP + k) * kQ + l] * z[l];
            s.X(j, k) = v;
        }
    }
    const std::size_t pp = s.pp();
    std::vector<double> cnt(kG, 0.0);
    std::fill(s.xmu.begin(), s.xmu.end(), 0.0);
    std::fill(s.xvar.begin(), s.xvar.end(), 0.0);
    for (int j = 0; j < kN; ++j) {
        cnt[group[j]] += 1.0;
        for (int k = 0; k < kP; ++k) s.xmu[group[j] * kP + k] += s.X(j, k);
    }
    for (int i = 0; i < kG; ++i) {
        s.t[i] = cnt[i] / kN;
        for (int k = 0; k < kP; ++k) s.xmu[i * kP + k] /= cnt[i];
    }
    for (int j = 0; j < kN; ++j) {
        const int i = group[j];
        for (int k = 0; k < kP; ++k)
            for (int l = 0; l <= k; ++l)
                s.xvar[i * pp + ic(k, l)] +=
                    (s.X(j, k) - s.xmu[i * kP + k]) * (s.X(j, l) - s.xmu[i * kP + l]) / cnt[i];
    }
    pr.xb.assign(static_cast<std::size_t>(kG) * kP * kQ, 0.0);
    pr.xd.assign(static_cast<std::size_t>(kG) * kP, 0.0);
}

// E-step, M-step and factor step on work arrays sized once, as inside em.
void BM_EmIteration(benchmark::State& state) {
    Silence quiet;
    Problem pr;
    make_problem(pr);
    State& s = pr.s;
    const std::size_t ng = static_cast<std::size_t>(kN) * kG;
    std::vector<double> tau(ng), xmahal, xvinv(kG * s.pp()), xlogdet(kG),
        xbeta(static_cast<std::size_t>(kG) * kP * kQ), a(kG), b(kG), mwork(mstep_work_size(kP));
    EstepWork ework;
    ework.size(kG, kP);
    FactorWork fwork;
    fwork.size(kP, kQ);
    int ier = 0;
    fsaset2(s, kG, xlogdet, xvinv, pr.xd, pr.xb, pr.faopts, 1.0, ier, 0);
    if (ier != 0) {
        state.SkipWithError("factor setup failed");
        return;
    }
    double ll = 0.0;
    for (auto _ : state) {
        estep(s, kG, xvinv, xlogdet, tau, xmahal, ll, ier, ework);
        mstep(s, kG, tau, xmahal, pr.faopts, ier, a, b, mwork);
        fsamsp(s, kG, xvinv, pr.xd, pr.xb, xbeta, xlogdet, pr.faopts, ier, fwork);
        benchmark::DoNotOptimize(ll);
        if (ier > 0) {
            state.SkipWithError("iteration failed");
            break;
        }
    }
    state.counters["loglik"] = ll;
}
BENCHMARK(BM_EmIteration)->Unit(benchmark::kMillisecond);

// A whole fit from the partition start (tolerance 0.001f, itmax 1500),
// with the results written (to the discarding stream).
void BM_EmFit(benchmark::State& state) {
    Silence quiet;
    Problem start;
    make_problem(start);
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
        em(pr.s, kG, ll, static_cast<double>(0.001f), 1500, 2, pr.faopts, pr.xb, pr.xd, 1.0, 1.0,
           ier, 0);
        benchmark::DoNotOptimize(ll);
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
    state.counters["loglik"] = ll;
    state.counters["ier"] = ier;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_EmFit)->Unit(benchmark::kMillisecond);

}  // namespace
