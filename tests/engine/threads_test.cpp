// The E-step, the M-step and a whole EM fit at sizes that span many
// observation blocks (the last one short) and cut the mean and covariance
// entries into tiles in mid-row: with 1, 2, 3, 4 and 7 threads (and, for the
// M-step, more threads than processors) every number equals the plain
// computation bit for bit: one observation at a time within each block of
// kSumBlock, the block sums added in block order.
#include <omp.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <stdexcept>
#include <cmath>
#include <string>
#include <vector>

#include "analyses/fit_results.h"
#include "engine/dense_passes.h"
#include "engine/em.h"
#include "engine/estep.h"
#include "engine/mstep.h"
#include "textio/ordered_lines.h"
#include "parallel/team.h"
#include "parallel/thread_team.h"
#include "report/fit_lines.h"
#include "support/step_calls.h"
#include "support/reference_steps.h"
#include "support/shared_loops.h"
#include "support/state_fixture.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

const int kThreadCounts[] = {1, 2, 3, 4, 7};

// Every loop shared among the threads whatever its size; the thread count
// restored when a test ends.
using ThreadCount = testing::SharedLoops;

// Observations of the E-step and M-step cases: every thread has blocks.
constexpr int kN = 9 * kSumBlock + 37;

// n observations of p variables (stored with one spare column) from a fixed
// stream, G = g + 1 component rows; means, proportions and nu per component.
void make_state(State& s, int n, int p, int g, int irobust, int ncov) {
    const auto value = [](int j) { return std::sin(1.7 * static_cast<double>(j) + 0.3) * (1 + j % 3); };
    s = testing::state_of(testing::data_of(n, p, value, p + 1), g + 1, {.ncov = ncov, .irobust = irobust});
    for (int i = 0; i < g; ++i) {
        s.t[i] = 0.2 + 0.1 * i;
        s.xuu[i] = 3.0 + 2.5 * i;
        for (int k = 0; k < p; ++k) s.xmu[i * p + k] = 0.5 * std::cos(0.9 * k + i);
    }
}

// Positive definite packed inverse covariance matrices and log-determinants.
void make_inverses(const State& s, int g, std::vector<double>& xvinv, std::vector<double>& xlogdet) {
    const int p = s.natt;
    const std::size_t pp = s.pp();
    xvinv.assign(g * pp, 0.0);
    xlogdet.assign(g, 0.0);
    for (int i = 0; i < g; ++i) {
        xlogdet[i] = 0.3 - 0.7 * i;
        for (int k = 0; k < p; ++k) {
            for (int l = 0; l < k; ++l) xvinv[i * pp + ic(k, l)] = 0.1 * std::sin(k + 2.0 * l + i);
            xvinv[i * pp + ic(k, k)] = 1.3 + 0.2 * k + 0.1 * i;
        }
    }
}

struct Case {
    int irobust, ncov;
};
const Case kCases[] = {{0, 2}, {0, 1}, {1, 2}, {1, 1}};

TEST(ThreadedEstep, EveryThreadCountMatchesThePlainComputation) {
    ThreadCount restore;
    const int n = kN, p = 7, g = 3;
    for (const Case& c : kCases) {
        testing::UnitCapture cap;
        State s;
        make_state(s, n, p, g, c.irobust, c.ncov);
        std::vector<double> xvinv, xlogdet;
        make_inverses(s, g, xvinv, xlogdet);
        std::vector<double> rtau(n * g), rmahal(n * g);
        double rll = 0.0;
        testing::reference_estep(s, g, xvinv, xlogdet, rtau, rmahal, rll);
        for (int threads : kThreadCounts) {
            omp_set_num_threads(threads);
            std::vector<double> tau(n * g, -1.0), xmahal(n * g, -1.0);
            double ll = 0.0;
            int ier = 0;
            testing::estep_as_fit(s, s, g, xvinv, xlogdet, tau, xmahal, ll, ier);
            const std::string where = "irobust " + std::to_string(c.irobust) + ", ncov " +
                                      std::to_string(c.ncov) + ", threads " +
                                      std::to_string(threads);
            EXPECT_EQ(ier, 0) << where;
            EXPECT_EQ(ll, rll) << where;
            EXPECT_TRUE(tau == rtau) << where;
            if (c.irobust != 0) {
                EXPECT_TRUE(xmahal == rmahal) << where;
            }
        }
    }
}

// Zero density everywhere for every observation: all rows zero, -111, and
// the log-likelihood keeps its start value 0, whatever the thread count.
TEST(ThreadedEstep, ZeroDensityEverywhereWithAnyThreadCount) {
    ThreadCount restore;
    const int n = kN, p = 7, g = 3;
    testing::UnitCapture cap;
    State s;
    make_state(s, n, p, g, 0, 2);
    std::fill(s.t.begin(), s.t.end(), 0.0);
    std::vector<double> xvinv, xlogdet;
    make_inverses(s, g, xvinv, xlogdet);
    for (int threads : kThreadCounts) {
        omp_set_num_threads(threads);
        std::vector<double> tau(n * g, -1.0), xmahal;
        double ll = 5.0;
        int ier = 0;
        testing::estep_as_fit(s, s, g, xvinv, xlogdet, tau, xmahal, ll, ier);
        EXPECT_EQ(ier, -111) << threads;
        EXPECT_EQ(ll, 0.0) << threads;
        EXPECT_TRUE(std::all_of(tau.begin(), tau.end(), [](double v) { return v == 0.0; }));
    }
}

TEST(ThreadedMstep, EveryThreadCountMatchesThePlainComputation) {
    ThreadCount restore;
    const int n = kN, p = 13, g = 3, G = g + 1;
    for (const Case& c : kCases) {
        testing::UnitCapture cap;
        State s0;
        make_state(s0, n, p, g, c.irobust, c.ncov);
        std::vector<double> tau(n * g), xmahal(n * g);
        for (int j = 0; j < n; ++j) {
            double tot = 0.0;
            for (int i = 0; i < g; ++i) tot += tau[j * g + i] = 1.0 + std::cos(j + 2.0 * i);
            for (int i = 0; i < g; ++i) {
                tau[j * g + i] /= tot;
                xmahal[j * g + i] = 0.5 + (j % 17) * 0.3 + i;
            }
        }

        // The means and covariances one observation at a time.
        const std::size_t pp = s0.pp();
        const testing::ReferenceMstep ref = testing::reference_mstep(s0, g, tau, xmahal);
        const std::vector<double>& u = ref.u;
        const std::vector<double>& rt = ref.t;
        const std::vector<double>& rmu = ref.mu;
        const std::vector<double>& rvar = ref.var;

        // Also more threads than processors, where a thread may wait for one
        // that is not running.
        std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
        counts.push_back(3 * omp_get_num_procs() + 1);
        for (int threads : counts) {
            omp_set_num_threads(threads);
            State s = s0;
            std::vector<double> a(g), b(g);
            int ier = 0;
            testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b);
            const std::string where = "irobust " + std::to_string(c.irobust) + ", ncov " +
                                      std::to_string(c.ncov) + ", threads " +
                                      std::to_string(threads);
            ASSERT_EQ(ier, 0) << where;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < g; ++i) ASSERT_EQ(s.u[j * G + i], u[j * G + i]) << where;
            for (int i = 0; i < g; ++i) EXPECT_EQ(s.t[i], rt[i]) << where;
            for (int r = 0; r < g * p; ++r) EXPECT_EQ(s.xmu[r], rmu[r]) << where << " mean " << r;
            // Every allocated row, the unused last one included (zero).
            for (std::size_t r = 0; r < G * pp; ++r)
                EXPECT_EQ(s.xvar[r], rvar[r]) << where << " covariance " << r;
        }
    }
}

// An E-step that also forms the M-step's sums (as within em) and the M-step
// that uses them give the same weights, proportions, degrees of freedom,
// means and covariance matrices as the two steps on their own, for every
// family, both covariance options and any thread count; a component left
// without weight stops both with 22.
TEST(ThreadedEstep, SumsFormedByTheEstepGiveTheSameMstep) {
    ThreadCount restore;
    const int n = kN, p = 7, g = 3;
    struct Fused {
        int irobust, ncov;
        bool empty;  // proportion 0 for component 2: no weight
    };
    const Fused cases[] = {{0, 2, false}, {0, 1, false}, {1, 2, false}, {2, 2, false},
                           {3, 1, false}, {0, 2, true}, {2, 2, true}};
    for (const Fused& c : cases) {
        testing::UnitCapture cap;
        State s0;
        make_state(s0, n, p, g, c.irobust, c.ncov);
        if (c.empty) s0.t[1] = 0.0;
        std::vector<double> xvinv, xlogdet;
        make_inverses(s0, g, xvinv, xlogdet);
        auto run = [&](int threads, bool fused, State& s, int& ier) {
            s = s0;
            std::vector<double> tau(n * g), xmahal(n * g), a(g), b(g);
            EstepWork ework;
            ework.size(n, g, p, Execution{threads});
            MstepWork mwork;
            mwork.size(n, g, p, Execution{threads});
            if (fused) ework.sums = &mwork;
            double ll = 0.0;
            ier = 0;
            testing::estep_as_fit(s, s, g, xvinv, xlogdet, tau, xmahal, ll, ier, &ework);
            testing::mstep_as_fit(s, s, g, tau, xmahal, ier, a, b, &mwork);
        };
        State ref;
        int ref_ier = 0;
        run(1, false, ref, ref_ier);
        EXPECT_EQ(ref_ier, c.empty ? 22 : 0);
        for (int threads : kThreadCounts) {
            State s;
            int ier = 0;
            run(threads, true, s, ier);
            const std::string where = "irobust " + std::to_string(c.irobust) + ", ncov " +
                                      std::to_string(c.ncov) + (c.empty ? ", empty" : "") +
                                      ", threads " + std::to_string(threads);
            EXPECT_EQ(ier, ref_ier) << where;
            EXPECT_TRUE(s.u == ref.u) << where;
            EXPECT_TRUE(s.t == ref.t) << where;
            EXPECT_TRUE(s.xuu == ref.xuu) << where;
            EXPECT_TRUE(s.xmu == ref.xmu) << where;
            EXPECT_TRUE(s.xvar == ref.xvar) << where;
        }
    }
}

// The dense passes as em chains them (engine/dense_passes.h): the moments
// pass's merged statistics are the plain sums of their definitions (the
// log-likelihood the E-step reports, sum tau, sum tau u, sum tau u x), and
// the updates from them, with the scatter pass between, give the plain
// M-step's proportions, means and covariance matrices, bit for bit on any
// thread count: blocks of kSumBlock merged in block order.
TEST(DensePasses, MergedStatisticsAreThePlainSums) {
    ThreadCount restore;
    const int n = kN, p = 6, g = 3;
    const int G = g + 1;
    struct Case {
        int irobust, ncov;
    };
    for (const Case c : {Case{0, 2}, Case{0, 1}, Case{1, 2}, Case{3, 1}}) {
        State s0;
        make_state(s0, n, p, g, c.irobust, c.ncov);
        std::vector<double> xvinv, xlogdet;
        make_inverses(s0, g, xvinv, xlogdet);
        for (int threads : kThreadCounts) {
            const std::string where = "irobust " + std::to_string(c.irobust) + ", ncov " + std::to_string(c.ncov) +
                                      ", threads " + std::to_string(threads);
            State s = s0;
            std::vector<double> tau(n * g), xmahal(n * g), a(g), b(g);
            EstepWork ework;
            ework.size(n, g, p, Execution{threads});
            MstepWork mwork;
            mwork.size(n, g, p, Execution{threads});
            Posteriors post{tau, xmahal};
            const MomentsPass pass = moments_pass(s, s, Inverses{g, xvinv, xlogdet}, post, {ework, mwork});
            ASSERT_EQ(pass.status, Status::ok) << where;
            ASSERT_EQ(pass.totals.values.size(), DenseStatistics::width(g, p)) << where;
            EXPECT_EQ(pass.totals.loglik(), post.loglik) << where;
            EXPECT_EQ(pass.totals.zero_density(), 0.0) << where;
            const testing::ReferenceMstep ref = testing::reference_mstep(s0, g, tau, xmahal);
            for (int i = 0; i < g; ++i) {
                const double* m = pass.totals.moments() + static_cast<std::size_t>(i) * (p + 2);
                EXPECT_EQ(m[0], testing::block_sum(n, [&](int j) { return tau[j * g + i]; })) << where;
                if (c.irobust != 0) {
                    EXPECT_EQ(m[1], testing::block_sum(n, [&](int j) { return tau[j * g + i] * ref.u[j * G + i]; }))
                        << where;
                }
                for (int k = 0; k < p; ++k)
                    EXPECT_EQ(m[2 + k], testing::block_sum(n, [&](int j) {
                                  return s0.X(j, k) * tau[j * g + i] * ref.u[j * G + i];
                              }))
                        << where << ", mean sum " << i << "," << k;
            }
            const MstepInput in{g, tau, xmahal};
            ASSERT_EQ(update_moments(s, s, in, pass.totals, {a, b}, mwork), Status::ok) << where;
            update_covariances(s, s, scatter_pass(s, s, in, a, mwork), a, mwork);
            for (int i = 0; i < g; ++i) EXPECT_EQ(s.t[i], ref.t[i]) << where;
            for (int r = 0; r < g * p; ++r) EXPECT_EQ(s.xmu[r], ref.mu[r]) << where << " mean " << r;
            for (std::size_t r = 0; r < ref.var.size(); ++r) EXPECT_EQ(s.xvar[r], ref.var[r]) << where << " covariance " << r;
        }
    }
}

// A whole fit with t components and estimated degrees of freedom: the same
// console and report text, and the same fitted arrays, with 1, 2, 3 and 7
// threads.
TEST(ThreadedEm, WholeFitIsTheSameOnAnyThreadCount) {
    ThreadCount restore;
    const int n = 7 * kSumBlock + 100, p = 6, g = 3;
    struct Run {
        std::string console, report, script;
        State s;
        std::vector<double> xb, xd;
        double loglik = 0.0;
        int ier = 0;
    };
    auto fit = [&](int threads) {
        omp_set_num_threads(threads);
        testing::UnitCapture cap;
        Run r;
        State& s = r.s;
        make_state(s, n, p, g, 2, 2);
        s.nattq = 2;
        // The start: three groups by observation number, their moments.
        std::vector<double> cnt(g, 0.0);
        std::fill(s.xmu.begin(), s.xmu.end(), 0.0);
        for (int j = 0; j < n; ++j) {
            const int i = j * g / n;
            cnt[i] += 1.0;
            for (int k = 0; k < p; ++k) s.xmu[i * p + k] += s.X(j, k) + 2.0 * i * (k % 2);
        }
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < p; ++k) s.X(j, k) += 2.0 * (j * g / n) * (k % 2);
        const std::size_t pp = s.pp();
        for (int i = 0; i < g; ++i) {
            s.t[i] = cnt[i] / n;
            for (int k = 0; k < p; ++k) s.xmu[i * p + k] /= cnt[i];
        }
        for (int j = 0; j < n; ++j) {
            const int i = j * g / n;
            for (int k = 0; k < p; ++k)
                for (int l = 0; l <= k; ++l)
                    s.xvar[i * pp + ic(k, l)] += (s.X(j, k) - s.xmu[i * p + k]) *
                                                 (s.X(j, l) - s.xmu[i * p + l]) / cnt[i];
        }
        s.events = &report_lines();  // the dialogue's lines of the fit and its results
        FitOptions o;
        o.iprog = 2;
        const FitResult res = final_fit(s, g, r.xb, r.xd, o);
        r.loglik = res.loglik;
        r.ier = res.status;
        r.console = cap.text(kConsole);
        r.report = cap.text(kReport);
        r.script = cap.text(kScript);
        return r;
    };
    const Run one = fit(1);
    ASSERT_NE(one.report.find("Posterior Probabilities"), std::string::npos);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        const Run other = fit(threads);
        EXPECT_EQ(one.ier, other.ier);
        EXPECT_EQ(one.loglik, other.loglik);
        EXPECT_TRUE(one.console == other.console);
        EXPECT_TRUE(one.report == other.report);
        EXPECT_TRUE(one.script == other.script);
        EXPECT_TRUE(one.s.xvar == other.s.xvar);
        EXPECT_TRUE(one.s.u == other.s.u);
        EXPECT_TRUE(one.s.xuu == other.s.xuu);
        EXPECT_TRUE(one.xb == other.xb);
        EXPECT_TRUE(one.xd == other.xd);
    }
}

// The team follows the work and never outgrows the processors this process
// may use: small fits stay on one thread, the count asked for (more than
// there are processors) is cut to the affinity mask, a fit never has more
// threads than blocks, also within a team's job.
TEST(Team, ThreadsFollowTheWorkAndTheProcessors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int allowed = CPU_COUNT(&set);
    const Execution ex{4 * allowed + 3};
    EXPECT_LE(usable_processors(ex), allowed);
    EXPECT_EQ(fit_threads(150, 3, 4, ex), 1);  // 6,300 multiply-adds per E-step
    EXPECT_EQ(fit_threads(1000000, 4, 20, ex), usable_processors(ex));
    {
        testing::SharedLoops shared;
        EXPECT_EQ(fit_threads(3 * kSumBlock, 3, 4, ex), std::min(3, usable_processors(ex)));
    }
    {
        // Within a job a fit is shared at less work per thread (idle threads
        // may join it): 57,344 multiply-adds are one thread's outside a job,
        // three threads' within one. Call 1 may not be made (the work was
        // all handed out without it).
        EXPECT_EQ(fit_threads(8 * kSumBlock, 2, 4, ex), 1);
        std::vector<int> inner(2, -1), large(2, -1);
        run_team(2, [&](int t) {
            inner[t] = fit_threads(8 * kSumBlock, 2, 4, ex);
            large[t] = fit_threads(1000000, 4, 20, ex);
        });
        EXPECT_EQ(inner[0], std::min(3, usable_processors(ex)));
        EXPECT_EQ(large[0], usable_processors(ex));
        EXPECT_TRUE(inner[1] == inner[0] || inner[1] == -1);
    }
}

// The team hands every item of a job to exactly one call, also when the
// team is asked for again from within a job (the inner job then runs on the
// calling thread), and passes the first exception of a call on.
TEST(Team, EveryItemOnceAndExceptionsPassedOn) {
    for (int team : {1, 2, 7, 31}) {
        SCOPED_TRACE(team);
        std::vector<std::atomic<int>> done(5000);
        std::atomic<int> next{0};
        run_team(team, [&](int) {
            for (int k; (k = next.fetch_add(1)) < 5000;) {
                done[k].fetch_add(1);
                if (k % 1000 == 0) {
                    std::atomic<int> items{0}, taken{0};
                    run_team(3, [&](int) {
                        while (items.fetch_add(1) < 100) taken.fetch_add(1);
                    });
                    EXPECT_EQ(taken.load(), 100);
                }
            }
        });
        for (const std::atomic<int>& d : done) ASSERT_EQ(d.load(), 1);
        EXPECT_THROW(run_team(team, [](int t) {
                         if (t == 0) throw std::runtime_error("call 0");
                     }),
                     std::runtime_error);
    }
}

// Lines formed on the team's threads come out as the same lines written one
// by one, in order, over several windows of runs and a short last run.
TEST(Team, LinesFormedSideBySideComeOutInOrder) {
    ThreadCount restore;
    const int count = 3 * kRunsAtOnce * kLinesPerRun + 77;
    auto line = [](int j, Record& r) { r << j << 0.25 * j; };
    std::string want;
    for (int j = 0; j < count; ++j) {
        Record r;
        line(j, r);
        want += r.str() + "\n";
    }
    for (int threads : {1, 2, 7}) {
        testing::UnitCapture cap;
        put_lines(Execution{threads}, kReport, count, line);
        EXPECT_TRUE(cap.text(kReport) == want) << threads;
    }
}

// A long list of integers under a layout that restarts every line (values
// too wide for their field among them, a short last line): the lines formed
// in runs side by side are the lines of the whole list formatted at once.
TEST(Team, FixedIntegerLinesFormedSideBySideAsAtOnce) {
    ThreadCount restore;
    std::vector<int> values(5 * 10 * kLinesPerRun + 7);
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = j % 977 == 0 ? 12345 : static_cast<int>(j % 13);
    const std::string want = format_fixed_ints("(2X,10I4)", values);
    for (int threads : {1, 2, 7}) {
        testing::UnitCapture cap;
        put_fixed_int_lines(Execution{threads}, kReport, "(2X,10I4)", values);
        EXPECT_TRUE(cap.text(kReport) == want) << threads;
    }
}

// The CPU quota of the process's cgroup and its ancestors, the smallest
// that is set, from version 2 (cpu.max) and version 1 (the cpu controller's
// cpu.cfs_quota_us over cpu.cfs_period_us) trees; none when every level
// says "max" or -1.
TEST(Team, CpuQuotaOfTheCgroupAndItsAncestors) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("torva_cgroup_" + std::to_string(::getpid()));
    auto put = [&](const fs::path& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    struct Case {
        const char* title;
        std::vector<std::pair<std::string, std::string>> files;  // under root
        std::string cgroup;                                       // /proc/self/cgroup
        double want;
    } cases[] = {
        {"version 2, the parent's quota",
         {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "250000 100000\n"}},
         "0::/a/b\n", 2.5},
        {"version 2, the smallest level",
         {{"a/b/cpu.max", "50000 100000\n"}, {"a/cpu.max", "250000 100000\n"}},
         "0::/a/b\n", 0.5},
        {"version 1, the cpu controller",
         {{"cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"memory/x/cpu.max", "10000 100000\n"}},
         "4:memory:/x\n3:cpu,cpuacct:/job\n", 1.5},
        {"no quota", {{"cpu.max", "max 100000\n"}}, "0::/\n", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(root);
        for (const auto& [rel, text] : c.files) put(rel, text);
        put("self_cgroup", c.cgroup);
        EXPECT_EQ(cgroup_quota((root / "self_cgroup").string(), root.string()), c.want);
    }
    fs::remove_all(root);
}

// A child made by fork after the team has worked (it has none of the
// team's threads) still gets its jobs done: calls no thread takes are
// withdrawn, not waited for.
TEST(Team, AChildProcessHasATeamOfItsOwn) {
    std::atomic<int> next{0}, taken{0};
    run_team(4, [&](int) {
        while (next.fetch_add(1) < 1000) taken.fetch_add(1);
    });
    ASSERT_EQ(taken.load(), 1000);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<int> n2{0}, t2{0};
        run_team(4, [&](int) {
            while (n2.fetch_add(1) < 1000) t2.fetch_add(1);
        });
        ::_exit(t2.load() == 1000 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace torva
