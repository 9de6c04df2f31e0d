#include "analyses/fit_results.h"
#include "engine/em.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "report/fit_lines.h"
#include "support/text_lines.h"
#include "support/unit_capture.h"
#include "textio/freeform_writer.h"

namespace torva {
namespace {

using torva::testing::lines_of;

// The real after the last '=' of a free-form progress line.
double value_after_eq(const std::string& line) {
    // Without an '=', rfind gives npos, and npos + 1 wraps to 0, so the line is read from its
    // start; text that is no number gives 0.
    return std::strtod(line.c_str() + line.rfind('=') + 1, nullptr);
}

// The tag must follow exactly one leading space. "Log-Likelihood=" thus picks the E-step lines and
// "Log-Likelihood at iteration" the iteration lines, while the bare "Log-Likelihood" picks both.
// Values keep the order of the text.
std::vector<double> tagged_values(const std::string& text, const std::string& tag) {
    std::vector<double> v;
    for (const auto& l : lines_of(text))
        if (l.rfind(" " + tag, 0) == 0) v.push_back(value_after_eq(l));
    return v;
}

// Reading stops at the first token that is not a number, so a line of words gives an empty vector
// and the size checks on the result also detect a wrong line.
std::vector<double> reals(const std::string& line) {
    std::vector<double> v;
    std::istringstream in(line);
    for (double d; in >> d;) v.push_back(d);
    return v;
}

// The events of the fits as values (each E-step's log-likelihood, each
// iteration's with its log-determinants, the iteration limit told), passed
// on to the dialogue's lines, which some tests read as a whole.
struct RecordedEvents : ReportLines {
    std::vector<double> esteps, iterations;
    std::vector<std::vector<double>> logdets;
    std::vector<int> limits;
    void estep_done(double ll) override {
        esteps.push_back(ll);
        ReportLines::estep_done(ll);
    }
    void iteration(int g, int k, double ll, std::span<const double> logdet, bool to_report) override {
        EXPECT_EQ(k, static_cast<int>(iterations.size()) + 1);
        EXPECT_EQ(logdet.size(), static_cast<std::size_t>(g));
        iterations.push_back(ll);
        logdets.emplace_back(logdet.begin(), logdet.end());
        ReportLines::iteration(g, k, ll, logdet, to_report);
    }
    void not_converged(int itmax) override {
        limits.push_back(itmax);
        ReportLines::not_converged(itmax);
    }
    void clear() { *this = RecordedEvents(); }
};

// Two well-separated groups of 40 observations in p = 3 variables, each with
// one factor, drawn from a fixed linear congruential stream; the model starts
// from the true partition (proportions, means, covariances with divisor n_i).
struct EmFixture : ::testing::Test {
    testing::UnitCapture cap;
    RecordedEvents events;
    State s;
    int g = 2;
    static constexpr int n = 80, p = 3, q = 1;
    // Loadings and specific variances by component, then variable: loading f of variable k in
    // component i is at (i * p + k) * q + f.
    std::vector<double> xb, xd;
    Faopts faopts{1, 0, 0};
    double loglik = 0.0;
    int ier = 0;

    // The stream goes on from one generate() to the next within a test, so a second call gives
    // different data, though the same on each run of the test.
    std::uint64_t seed = 12345;
    double uniform() {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits plus one half, over 2^53: the smallest result is 2^-54, not 0, which
        // keeps the logarithm in normal() finite.
        return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
    }
    // Box-Muller with the cosine half alone, so each normal costs two uniforms. The two
    // declarators are evaluated in order, which fixes which draw becomes u1.
    double normal() {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

    void SetUp() override {
        s.nind = n;
        s.natt = p;
        s.nattq = q;
        s.ldx = p;
        s.ncov = 2;
        allocate_model(s, 3);  // G = 3 > g: strides of u differ from those of tau
        s.events = &events;
        generate(8.0);
    }

    // The second group's mean is (shift, shift + 1, shift + 2).
    void generate(double shift) {
        s.x.resize(n * p);
        const double load[2][p] = {{1.0, 0.8, 0.6}, {-0.5, 0.9, 0.7}};
        for (int j = 0; j < n; ++j) {
            const int c = j < n / 2 ? 0 : 1;
            // One z serves all variables of an observation and so correlates them: in the first
            // group variables 1 and 2 have covariance 1.0 * 0.8 = 0.8, and variable 1 has variance
            // 1.0 + 0.25 = 1.25.
            const double z = normal();
            for (int k = 0; k < p; ++k)
                s.X(j, k) = (c == 0 ? 0.0 : shift + k) + load[c][k] * z + 0.5 * normal();
        }
        // New data need new starting values; this also discards whatever an earlier fit left in
        // the proportions, means, covariances and weights.
        start_from_partition({0, 1});
    }

    // Starting values from a partition: group[c] gives the component of
    // each half of the data.
    void start_from_partition(std::vector<int> group) {
        const int pp = static_cast<int>(s.pp());
        // All three allocated components are cleared, not just the g in use, because the sums
        // below are accumulated in place.
        for (int i = 0; i < 3; ++i) {
            s.t[i] = 0.0;
            for (int k = 0; k < p; ++k) s.xmu[i * p + k] = 0.0;
            for (int r = 0; r < pp; ++r) s.xvar[i * pp + r] = 0.0;
        }
        std::vector<int> cnt(3, 0);
        // {0, 1} is the true partition; {0, 0} puts all 80 observations in the first component and
        // leaves the second empty.
        auto comp = [&](int j) { return group[j < n / 2 ? 0 : 1]; };
        for (int j = 0; j < n; ++j) {
            const int i = comp(j);
            ++cnt[i];
            for (int k = 0; k < p; ++k) s.xmu[i * p + k] += s.X(j, k);
        }
        // An empty component gets proportion 0 and means 0/0, not a number, so a caller that
        // passes {0, 0} has to fill in the second component itself before a fit.
        for (int i = 0; i < g; ++i) {
            s.t[i] = static_cast<double>(cnt[i]) / n;
            for (int k = 0; k < p; ++k) s.xmu[i * p + k] /= cnt[i];
        }
        // A second pass, since the deviations need the finished means. Each product is divided by
        // the group's count as it is added, and only l <= k is stored.
        for (int j = 0; j < n; ++j) {
            const int i = comp(j);
            for (int k = 0; k < p; ++k)
                for (int l = 0; l <= k; ++l)
                    s.xvar[i * pp + ic(k, l)] +=
                        (s.X(j, k) - s.xmu[i * p + k]) * (s.X(j, l) - s.xmu[i * p + l]) / cnt[i];
        }
        for (double& u : s.u) u = 1.0;
        xb.assign(3 * p * q, 0.0);
        xd.assign(3 * p, 0.0);
    }

    // Loadings and specific variances given directly (fsflag 0 keeps them).
    void given_factors() {
        // Reads the diagonal of the starting covariances, so it belongs after
        // start_from_partition, which also sets xb and xd back to zero.
        const int pp = static_cast<int>(s.pp());
        for (int i = 0; i < g; ++i)
            for (int k = 0; k < p; ++k) {
                xd[i * p + k] = 0.5 * s.xvar[i * pp + ic(k, k)];
                xb[(i * p + k) * q] = 0.7;
            }
    }

    void run(int itmax, double tol, int iprog, double wres, double fsflag, int iresamp) {
        FitOptions o;
        o.tol = tol;
        o.itmax = itmax;
        o.iprog = iprog;
        o.faopts = faopts;
        o.fsflag = fsflag;
        o.iresamp = iresamp;
        o.events = &events;
        FitResult r;
        if (wres > 0.0) {
            r = final_fit(s, g, xb, xd, o);
        } else {
            FitWork w;
            w.rng = &s.rng;
            s.g = g;
            s.xb = xb;
            s.xd = xd;
            r = em(s, s, o, w);
            xb = s.xb;
            xd = s.xd;
        }
        loglik = r.loglik;
        ier = r.status;
    }
};

// The float nearest 0.001 widened to double, about 0.00100000005, so it is not equal to the double
// 0.001.
const double kTol = static_cast<double>(0.001f);

TEST(Xit, ConvergenceTestAgainstTenIterationsEarlier) {
    testing::UnitCapture cap;
    // tol 2^-10 against llh(k-10) = -1024 allows a change of exactly 1.
    const double tol = 0.0009765625;
    std::vector<double> store(31, -1024.0);  // store[0] only guards the history
    // The span starts one element in, so llh[k - 1] belongs to iteration k and an index of -1
    // would land on the guard.
    std::span<double> llh = std::span<double>(store).subspan(1);
    EXPECT_EQ(xit(10, 1500, tol, llh), 0);  // never before iteration 11
    EXPECT_EQ(xit(11, 1500, tol, llh), 1);
    // Iteration 11 against iteration 1: the change is 1 and the allowance 1024 / 1024 = 1, so the
    // limit itself counts as converged.
    llh[10] = -1023.0;
    EXPECT_EQ(xit(11, 1500, tol, llh), 1);
    // The change is now 1 + 2^-10, just over the allowance; the values are exact in binary, so
    // rounding cannot blur the boundary.
    llh[10] = -1022.9990234375;
    EXPECT_EQ(xit(11, 1500, tol, llh), 0);
    llh[11] = -1030.0;  // compared with llh(2), not llh(11)
    EXPECT_EQ(xit(12, 1500, tol, llh), 0);
    // This value tells the two comparisons apart: it is 0.5 from llh(2), within the allowance, but
    // about 1.5 from llh(11), which would give 0.
    llh[11] = -1024.5;
    EXPECT_EQ(xit(12, 1500, tol, llh), 1);
    EXPECT_EQ(xit(5, 3, tol, llh), 0);  // even past itmax
    EXPECT_EQ(cap.text(kReport), "");
}

TEST(Aitken, LimitOfTheSequenceWithinTheTolerance) {
    // l_k = L - c a^k: the Aitken limit is L exactly, so the test holds once
    // c a^k <= tol; other shapes of sequence, and the rounding rule.
    auto geometric = [](double limit, double c, double a, int n) {
        std::vector<double> l(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) l[static_cast<std::size_t>(k)] = limit - c * std::pow(a, k + 1);
        return l;
    };
    struct Row {
        const char* name;
        std::vector<double> llh;
        int iter;
        bool converged;
    };
    const std::vector<Row> rows = {
        {"too few iterations", {-10.0, -9.0}, 2, false},
        {"a = 0.5, remaining 2^-10 > 1e-4", geometric(-100.0, 1.0, 0.5, 10), 10, false},
        {"a = 0.5, remaining 2^-14 <= 1e-4", geometric(-100.0, 1.0, 0.5, 14), 14, true},
        {"a = 0.99, small steps, far limit", geometric(-100.0, 1.0, 0.99, 200), 200, false},
        {"a = 0.99 once within reach", geometric(-100.0, 1.0, 0.99, 1000), 1000, true},
        {"not slowing down (a = 1)", {-4.0, -3.0, -2.0}, 3, false},
        {"rising faster (a > 1)", {-4.0, -3.5, -2.0}, 3, false},
        {"oscillating (a < 0)", {-4.0, -3.0, -3.5}, 3, false},
        {"no change at all", {-4.0, -3.0, -3.0}, 3, true},
        {"a fall within rounding", {-1e6, -1e6 + 1.0, -1e6 + 1.0 - 1e-8}, 3, true},
        {"a fall beyond rounding", {-1e6, -1e6 + 1.0, -1e6 + 1.0 - 1e-6}, 3, false},
        // At -1e8 a limit 2^-10 away is within 1e-10 relative, 2^-3 is not.
        {"a large sum, near in relative terms", geometric(-1e8, 1.0, 0.5, 10), 10, true},
        {"a large sum, far in relative terms", geometric(-1e8, 1.0, 0.5, 3), 3, false},
    };
    for (const Row& r : rows) EXPECT_EQ(aitken_converged(r.iter, 1e-4, r.llh), r.converged) << r.name;
}

// The test stops at the iteration limit and writes nothing (the fit tells
// the limit: see WithoutResultsOnlyTheNoteIsWritten).
TEST(Xit, StopsAtIterationLimit) {
    testing::UnitCapture cap;
    std::vector<double> llh(1500);
    for (int k = 0; k < 1500; ++k) llh[k] = -1000.0 + k;
    EXPECT_EQ(xit(1499, 1500, kTol, llh), 0);
    EXPECT_EQ(xit(1500, 1500, kTol, llh), 1);
    EXPECT_EQ(cap.text(kReport), "");
}

TEST_F(EmFixture, NormalFitRaisesTheLikelihoodAndWritesResults) {
    run(1500, 1e-9, 2, 1.0, 1.0, 0);  // a tight tolerance, for a long history
    ASSERT_LE(ier, 0);
    const auto& llh = events.iterations;
    const auto& estep_ll = events.esteps;
    ASSERT_GE(llh.size(), 30u);
    ASSERT_LT(llh.size(), 1500u);
    EXPECT_EQ(estep_ll.size(), llh.size() + 1);  // plus the final E-step
    for (std::size_t k = 1; k < llh.size(); ++k)
        EXPECT_GE(llh[k], llh[k - 1] - 1e-9 * std::abs(llh[k - 1])) << k;
    EXPECT_EQ(loglik, llh.back());
    EXPECT_EQ(s.twologl, 2.0 * estep_ll.back());

    // result script: t, g means, g*p single xd values, g*p loadings rows
    const auto script = lines_of(cap.text(kScript));
    ASSERT_EQ(script.size(), static_cast<std::size_t>(1 + g + 2 * g * p));
    EXPECT_EQ(script[0], Record().operator<<(std::span<const double>(s.t.data(), 2)).str());
    EXPECT_EQ(reals(script[1 + g]).size(), 1u);
    EXPECT_EQ(reals(script[1 + g + g * p]).size(), static_cast<std::size_t>(q));
    EXPECT_EQ(reals(script[1 + g + g * p])[0], xb[0]);
    EXPECT_NEAR(s.t[0], 0.5, 1e-6);

    // report: progress heading, UU, posterior, grouping, weights
    const auto rep = lines_of(cap.text(kReport));
    auto find = [&](const std::string& l) {
        for (std::size_t i = 0; i < rep.size(); ++i)
            if (rep[i] == l) return i;
        ADD_FAILURE() << "missing line: " << l;
        return rep.size();
    };
    const std::size_t prog = find("    Progress at Each Iteration");
    EXPECT_EQ(rep[prog + 1], "    --------------------------");
    const std::size_t uu = find(" UU here");
    const std::size_t post = find(" Posterior Probabilities");
    EXPECT_EQ(post, uu + 1 + g * n);
    EXPECT_EQ(reals(rep[uu + 1]).size(), static_cast<std::size_t>(q));
    EXPECT_EQ(rep[post + n + 1], "");
    EXPECT_EQ(rep[post + n + 2], " Implied Grouping");
    EXPECT_EQ(rep[post + n + 3], "     1   1   1   1   1   1   1   1   1   1");
    EXPECT_EQ(rep[post + n + 3 + 4], "     2   2   2   2   2   2   2   2   2   2");
    EXPECT_EQ(rep[post + n + 11], " Number in each group");
    EXPECT_EQ(rep[post + n + 12], "     40   40");
    EXPECT_EQ(rep[post + n + 13], " Weights");
    EXPECT_EQ(rep[post + n + 14], " 1.0 1.0");
    EXPECT_EQ(rep.size(), post + n + 14 + n);
    EXPECT_EQ(tagged_values(cap.text(kReport), "Log-Likelihood at iteration"), llh);
}

// More factors than variables: eigen-based loadings are 0 beyond the first
// p columns and stay so, so the fit is that of q = p with the loadings and
// gamma widened by zero columns, from derived loadings and from kept ones.
TEST_F(EmFixture, FactorsBeyondTheVariablesAreZeroColumnsOfTheFitOfP) {
    // Each fit begins from this copy, since em changes the state it works on.
    const State start = s;
    for (int ncov : {2, 1}) {
        for (double fsflag : {1.0, 0.0}) {
            SCOPED_TRACE(std::to_string(ncov) + (fsflag == 1.0 ? " derived" : " kept"));
            struct Fit {
                FitResult r;
                std::vector<double> xb, xd, xbeta, t;
            };
            auto fit = [&](int qq) {
                s = start;
                s.ncov = ncov;
                s.nattq = qq;
                Fit f;
                f.xb.assign(static_cast<std::size_t>(g) * p * qq, 0.0);
                f.xd.assign(static_cast<std::size_t>(g) * p, 0.0);
                if (fsflag == 0.0) {
                    // kept loadings: those of a first fit, zero beyond p
                    FitOptions first;
                    first.faopts = {1, ncov == 1 ? 1 : 0, 0};
                    FitWork w0;
                    s.g = g;
                    s.xb = f.xb;
                    s.xd = f.xd;
                    em(s, s, first, w0);
                    f.xb = s.xb;
                    f.xd = s.xd;
                    // The first fit moved the estimates; putting them back leaves its loadings and
                    // specific variances as its contribution to the start of the second.
                    s.xmu = start.xmu;
                    s.xvar = start.xvar;
                    s.t = start.t;
                }
                FitOptions o;
                o.tol = 1e-9;
                o.itmax = 200;
                o.faopts = {1, ncov == 1 ? 1 : 0, 0};
                o.fsflag = fsflag;
                FitWork w;
                s.g = g;
                s.xb = f.xb;
                s.xd = f.xd;
                f.r = em(s, s, o, w);
                f.xb = s.xb;
                f.xd = s.xd;
                // gamma lives in the work area, which goes away with this call, so it is copied
                // out here.
                f.xbeta = w.xbeta;
                f.t = s.t;
                return f;
            };
            const Fit at_p = fit(p);
            const int wide = p + 4;
            const Fit beyond = fit(wide);
            ASSERT_LE(at_p.r.status, 0);
            EXPECT_EQ(beyond.r.status, at_p.r.status);
            EXPECT_EQ(beyond.r.iterations, at_p.r.iterations);
            EXPECT_EQ(beyond.r.loglik, at_p.r.loglik);
            EXPECT_EQ(beyond.xd, at_p.xd);
            EXPECT_EQ(beyond.t, at_p.t);
            for (int r = 0; r < g * p; ++r)
                for (int k = 0; k < wide; ++k) {
                    // The same element in two row lengths: row 4, column 2 is at 4 * 7 + 2 = 30 in
                    // the wide array and at 4 * 3 + 2 = 14 in the other. For k >= p the second
                    // index runs into the next row or past the end, so it is used only below p.
                    const std::size_t at = static_cast<std::size_t>(r) * wide + k;
                    const std::size_t in_p = static_cast<std::size_t>(r) * p + k;
                    EXPECT_EQ(beyond.xb[at], k < p ? at_p.xb[in_p] : 0.0) << r << " " << k;
                    EXPECT_EQ(beyond.xbeta[at], k < p ? at_p.xbeta[in_p] : 0.0) << r << " " << k;
                }
        }
    }
}

TEST_F(EmFixture, LikelihoodNeverDecreasesOnOverlappingGroups) {
    for (int ncov : {2, 1}) {
        cap.clear();
        events.clear();
        generate(2.0);
        s.ncov = ncov;
        faopts = {1, ncov == 1 ? 1 : 0, 0};
        run(1500, 1e-9, 1, 0.0, 1.0, 0);
        ASSERT_LE(ier, 0);
        const auto& llh = events.iterations;
        ASSERT_GE(llh.size(), 30u);
        for (std::size_t k = 1; k < llh.size(); ++k)
            EXPECT_GE(llh[k], llh[k - 1] - 1e-9 * std::abs(llh[k - 1])) << ncov << " " << k;
    }
}

TEST_F(EmFixture, EqualCovarianceKeepsEveryComponentRowShared) {
    s.ncov = 1;
    faopts = {1, 1, 0};
    run(1500, kTol, 1, 1.0, 1.0, 0);
    ASSERT_LE(ier, 0);
    const int pp = static_cast<int>(s.pp());
    for (int r = 0; r < pp; ++r) EXPECT_EQ(s.xvar[pp + r], s.xvar[r]);
    for (int k = 0; k < p; ++k) {
        EXPECT_EQ(xd[p + k], xd[k]);
        EXPECT_EQ(xb[p + k], xb[k]);
    }
    // every iteration's g log-determinants are equal
    ASSERT_FALSE(events.logdets.empty());
    for (const auto& v : events.logdets) {
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], v[1]);
    }
    // scores of one observation under the two components differ by
    // beta' (mu_2 - mu_1), the same for every observation when beta is shared
    const auto rep = lines_of(cap.text(kReport));
    std::size_t uu = 0;
    while (uu < rep.size() && rep[uu] != " UU here") ++uu;
    ASSERT_LT(uu + 2 * n, rep.size());
    const double diff0 = reals(rep[uu + 1])[0] - reals(rep[uu + 1 + n])[0];
    for (int j = 1; j < n; ++j)
        EXPECT_NEAR(reals(rep[uu + 1 + j])[0] - reals(rep[uu + 1 + n + j])[0], diff0,
                    1e-9 * (1.0 + std::abs(diff0)));
}

TEST_F(EmFixture, TiesInTheGroupingGoToTheLowerComponent) {
    // Two identical components stay identical: every tau row is a tie.
    start_from_partition({0, 0});
    const int pp = static_cast<int>(s.pp());
    // The partition left the second component empty, so it gets half the proportion and copies of
    // the first one's means and covariances.
    s.t[0] = s.t[1] = 0.5;
    for (int k = 0; k < p; ++k) s.xmu[p + k] = s.xmu[k];
    for (int r = 0; r < pp; ++r) s.xvar[pp + r] = s.xvar[r];
    run(1500, kTol, 2, 1.0, 1.0, 0);
    ASSERT_LE(ier, 0);
    const auto rep = lines_of(cap.text(kReport));
    std::size_t i = 0;
    while (i < rep.size() && rep[i] != " Implied Grouping") ++i;
    ASSERT_LT(i + 10, rep.size());
    for (int r = 1; r <= 8; ++r)
        EXPECT_EQ(rep[i + r], "     1   1   1   1   1   1   1   1   1   1");
    // Eight grouping lines follow the heading at i, then the heading of the counts at i + 9, then
    // the counts.
    EXPECT_EQ(rep[i + 10], "     80    0");
}

TEST_F(EmFixture, ConvergenceAtIterationElevenRunsElevenIterations) {
    generate(1.0);                   // overlapping groups: the last M-step still moves the means
    run(1500, 1.0, 1, 1.0, 1.0, 0);  // tol 1: the first possible test succeeds
    ASSERT_LE(ier, 0);
    const auto& llh = events.iterations;
    const auto& estep_ll = events.esteps;
    ASSERT_EQ(llh.size(), 11u);
    ASSERT_EQ(estep_ll.size(), 12u);
    EXPECT_TRUE(events.limits.empty());
    EXPECT_EQ(loglik, llh.back());
    // twice the final E-step's value, which is not the last iteration's
    EXPECT_EQ(s.twologl, 2.0 * estep_ll.back());
    EXPECT_NE(estep_ll.back(), loglik);
}

TEST_F(EmFixture, WithoutResultsOnlyTheNoteIsWritten) {
    given_factors();
    const double before = s.twologl = -3.0;
    run(11, 0.0, 1, 0.0, 0.0, 0);  // tol 0 never converges: the note at iteration 11
    ASSERT_LE(ier, 0);
    EXPECT_EQ(events.limits, std::vector<int>{11});
    EXPECT_EQ(events.iterations.size(), 11u);
    EXPECT_EQ(cap.text(kScript), "");
    EXPECT_EQ(cap.text(kReport),
              "\n"
              "  Note: This sample did not converge in    11 iterations.\n"
              "        However the program will continue to print results \n"
              "        obtained from the last cycle estimates.\n");
    EXPECT_EQ(s.twologl, before);
    const auto con = lines_of(cap.text(kConsole));
    ASSERT_GE(con.size(), 2u);
    EXPECT_EQ(con[0], " Calling Initial Factor Setup");
    EXPECT_EQ(con[1], "    Applying EM");
}

TEST_F(EmFixture, ResampleReplicateWritesNoProgressAndNoGrouping) {
    given_factors();
    run(1500, kTol, 2, 1.0, 0.0, 1);
    ASSERT_LE(ier, 0);
    // The offsets are 1 + 160 scores, then a heading, 80 posterior rows and a blank line, which
    // puts the weights heading at 243 and the total at 4 + 160 + 160 = 324.
    const auto rep = lines_of(cap.text(kReport));
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(rep[0], " UU here");
    EXPECT_EQ(rep[1 + g * n], " Posterior Probabilities");
    EXPECT_EQ(rep[2 + g * n + n], "");
    EXPECT_EQ(rep[3 + g * n + n], " Weights");
    EXPECT_EQ(rep.size(), static_cast<std::size_t>(4 + g * n + 2 * n));
}

TEST_F(EmFixture, ComponentWithoutWeightAbandonsTheFit) {
    given_factors();
    s.t[1] = 0.0;  // tau of component 2 is 0 everywhere: the M-step gives 22
    run(1500, kTol, 2, 1.0, 0.0, 0);
    EXPECT_EQ(ier, 22);
    EXPECT_TRUE(std::isnan(loglik));
    EXPECT_EQ(cap.text(kScript), "");
    // The progress heading is out before the first M-step fails, but no iteration line follows it.
    EXPECT_EQ(cap.text(kReport),
              "    Progress at Each Iteration\n"
              "    --------------------------\n"
              "   Problem: No points allocated to compon. 2\n"
              "            during EM iteration \n");
}

TEST_F(EmFixture, ZeroDeterminantInTheFirstEstepAbandonsTheFit) {
    const int pp = static_cast<int>(s.pp());
    for (int r = 0; r < 2 * pp; ++r) s.xvar[r] *= 1e-120;  // log-determinant about -830
    run(1500, kTol, 1, 1.0, 1.0, 0);
    EXPECT_EQ(ier, 2);
    EXPECT_TRUE(std::isnan(loglik));
    EXPECT_EQ(cap.text(kScript), "");
    EXPECT_TRUE(events.esteps.empty());
    EXPECT_TRUE(events.iterations.empty());
}

// Starting values that give no finite log-likelihood abandon the fit with
// status 3 and no results: a covariance matrix that is not finite before the
// setup derives B and D from it (they stay as they came), or a mean that is
// not a number under given loadings.
TEST_F(EmFixture, StartingValuesWithoutFiniteLikelihoodAbandonTheFit) {
    struct Case {
        const char* name;
        double fsflag;
        const char* line;
    };
    const Case cases[] = {
        {"covariance not finite", 1.0, "   Problem: The starting covariance matrix is not finite for compon. 2\n"},
        {"mean not a number", 0.0, "   Problem: The log-likelihood of the starting values is not a finite number\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the value spoiled by the previous case and zeroes the loadings.
        start_from_partition({0, 1});
        if (c.fsflag == 1.0) {
            // An element of the second component's triangle, in agreement with the "compon. 2" of
            // the expected message.
            s.xvar[s.pp() + 1] = std::numeric_limits<double>::infinity();
        } else {
            given_factors();
            s.xmu[p] = std::numeric_limits<double>::quiet_NaN();
        }
        // Taken after given_factors, so the second case compares against the given loadings and
        // the first against zeros.
        const std::vector<double> xb0 = xb, xd0 = xd;
        cap.clear();
        run(1500, kTol, 2, 1.0, c.fsflag, 0);
        EXPECT_EQ(ier, 3);
        EXPECT_TRUE(std::isnan(loglik));
        EXPECT_EQ(cap.text(kScript), "");
        EXPECT_NE(cap.text(kReport).find(c.line), std::string::npos) << cap.text(kReport);
        EXPECT_EQ(cap.text(kReport).find("UU here"), std::string::npos);
        EXPECT_EQ(xb, xb0);
        EXPECT_EQ(xd, xd0);
    }
}

TEST_F(EmFixture, TFitWithCommonDegreesOfFreedom) {
    s.irobust = 3;
    s.xuu = {10.0, 10.0, 10.0};
    run(1500, kTol, 1, 1.0, 1.0, 0);
    ASSERT_LE(ier, 0);
    // A common value has to be equal across components, and different from 10 to show that it was
    // estimated at all.
    EXPECT_EQ(s.xuu[0], s.xuu[1]);
    EXPECT_NE(s.xuu[0], 10.0);
    const auto rep = lines_of(cap.text(kReport));
    std::size_t w = 0;
    while (w < rep.size() && rep[w] != " Weights") ++w;
    ASSERT_EQ(rep.size(), w + 1 + n);
    bool not_one = false;
    for (int j = 0; j < n; ++j) {
        const auto v = reals(rep[w + 1 + j]);
        ASSERT_EQ(v.size(), 2u);
        // Weights are stored with a stride of G = 3, not g = 2: observation 1 starts at u[3].
        EXPECT_EQ(v[0], s.u[j * s.G]);
        not_one = not_one || v[0] != 1.0;
    }
    // Weights that were all 1 would be those of a normal fit, and the comparison above would still
    // pass.
    EXPECT_TRUE(not_one);
}

TEST_F(EmFixture, RandomLoadingsWithoutAGeneratorAreRefused) {
    FitOptions o;
    o.faopts = {1, 0, 1};
    o.fsflag = 1.0;
    // run() lends the state's generator whenever it calls em, so this test has to call em itself.
    FitWork w;  // no generator lent
    s.g = g;
    s.xb = xb;
    s.xd = xd;
    try {
        em(s, s, o, w);
        FAIL() << "em ran random loadings without a generator";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "em: random loadings need the run's generator (FitWork::rng)");
    }
}

}  // namespace
}  // namespace torva
