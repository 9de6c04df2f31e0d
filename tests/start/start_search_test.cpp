#include "report/fit_lines.h"
#include "start/start_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/em.h"
#include "support/state_fixture.h"
#include "support/text_lines.h"
#include "support/unit_capture.h"
#include "textio/freeform_writer.h"

namespace torva {
namespace {

using torva::testing::lines_of;

constexpr int kSeeds[3] = {1234, 5678, 9012};
// Serves as bad input and also as the initial value of results, where it shows that a call has
// really written them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The single precision constant widened to double, which is not the same number as the double
// literal 0.001.
const double kTol = static_cast<double>(0.001f);
const Faopts kFaopts = {1, 0, 0};

// The report without the lines of the initial factor setup (the method line
// and the eigenvalue report, a heading and a line of values per component).
std::vector<std::string> search_lines(const std::string& report) {
    // A heading arms values_next, and the line after it is then dropped whatever it says. This
    // relies on the values of one component staying on a single line.
    std::vector<std::string> out;
    bool values_next = false;
    for (const auto& l : lines_of(report)) {
        if (values_next) {
            values_next = false;
        } else if (l.rfind(" Eigenvalues of sample covariance grp", 0) == 0) {
            values_next = true;
        } else if (l != " Using Eigenvalues") {
            out.push_back(l);
        }
    }
    return out;
}

// The state must be taken before the start draws from it, since the report shows the seeds a start
// begins with.
std::string seeds_line(const Rng& r) {
    return "      Seeds  " + std::to_string(r.iseed[0]) + " " + std::to_string(r.iseed[1]) + " " +
           std::to_string(r.iseed[2]);
}

// The generator is taken by value, so the caller's copy stays where it was and several positions
// can be computed from one origin.
Rng advanced(Rng from, int count) {
    for (int c = 0; c < count; ++c) random(from.iseed[0], from.iseed[1], from.iseed[2]);
    return from;
}

State with_rows(const std::vector<double>& values, int p, int q, int G) {
    State s = testing::state_of(testing::data_of(static_cast<int>(values.size()) / p, p, values), G,
                                {.q = q});
    s.rng.randok = 1.0;
    for (int i = 0; i < 3; ++i) s.rng.iseed[i] = kSeeds[i];
    s.events = &report_lines();  // the dialogue's lines, which these tests read
    // Recognisable contents: every start search must leave what it does not own.
    for (std::size_t e = 0; e < s.xmu.size(); ++e) s.xmu[e] = 100.0 + e;
    for (std::size_t e = 0; e < s.xvar.size(); ++e) s.xvar[e] = 200.0 + e;
    for (std::size_t e = 0; e < s.t.size(); ++e) s.t[e] = 300.0 + e;
    for (std::size_t e = 0; e < s.xuu.size(); ++e) s.xuu[e] = 400.0 + e;
    for (std::size_t e = 0; e < s.xuubest.size(); ++e) s.xuubest[e] = 500.0 + e;
    return s;
}

// The bundled three-group data set, 150 x 4.
State three_groups(int G) {
    // Without TORVA_SOURCE the root is found from this source path: the three parent_path calls
    // strip the file name, then start, then tests.
    const char* root = std::getenv("TORVA_SOURCE");
    const std::string dir = root ? std::string(root)
                                 : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
    std::ifstream in(dir + "/examples/three_groups.dat");
    std::vector<double> v;
    for (double d; in >> d;) v.push_back(d);
    // 150 rows of 4 values. If the file cannot be opened, v stays empty and the count shows it
    // here.
    EXPECT_EQ(v.size(), 600u);
    return with_rows(v, 4, 2, G);
}

// A start is kept when its status is not positive, its value is a number, and it is either the
// first or strictly greater than best. The check for a number has to stand apart from the
// comparison: a NaN fails every ordering test by itself, but a first start is accepted without
// one.
TEST(StartSearch, KeepingRule) {
    struct Case {
        int ier;
        double current, best;
        int first;
        bool keep;
    } cases[] = {
        {0, -50.0, 0.0, 1, true},       // the first start is kept whatever best holds
        {0, -40.0, -50.0, 0, true},
        {-53, -40.0, -50.0, 0, true},   // a warning does not stop it
        {-111, -40.0, -50.0, 1, true},
        {0, -50.0, -50.0, 0, false},    // a tie keeps the earlier start
        {0, -60.0, -50.0, 0, false},
        {22, -40.0, -50.0, 0, false},   // a positive status never
        {2, -40.0, -50.0, 1, false},
        {0, kNaN, -50.0, 0, false},     // not a number never, not even first
        {0, kNaN, 0.0, 1, false},
        {0, -40.0, kNaN, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keeps_start(c.ier, c.current, c.best, c.first), c.keep)
            << c.ier << " " << c.current << " " << c.best << " " << c.first;
    }
}

TEST(StartSearch, UpdsolCopiesTheCandidateIntoTheBestPlaces) {
    // g = 2 of G = 3, p = 2, q = 1.
    for (int ncov : {1, 2}) {
        for (int fa : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "ncov " << ncov << " faopts[0] " << fa);
            State s = with_rows({0, 0, 1, 1, 2, 2}, 2, 1, 3);
            s.ncov = ncov;
            const State before = s;
            const std::vector<double> mu = {1, 2, 3, 4}, var = {5, 6, 7, 8, 9, 10}, t = {0.25, 0.75};
            const std::vector<double> cxb = {11, 12, 13, 14}, cxd = {15, 16, 17, 18};
            std::vector<double> xb(6, -1.0), xd(6, -2.0);
            s.xuu = {41.0, 42.0, 43.0};
            updsol(s, Candidate{2, mu, var, t, cxb, cxd}, xb, xd, Faopts{fa, 0, 0});

            EXPECT_EQ(s.xmu, (std::vector<double>{1, 2, 3, 4, 104, 105}));
            EXPECT_EQ(s.t, (std::vector<double>{0.25, 0.75, 302}));
            if (ncov == 1) {
                EXPECT_EQ(s.xvar, (std::vector<double>{5, 6, 7, 203, 204, 205, 206, 207, 208}));
            } else {
                EXPECT_EQ(s.xvar, (std::vector<double>{5, 6, 7, 8, 9, 10, 206, 207, 208}));
            }
            if (fa == 1) {
                EXPECT_EQ(xb, (std::vector<double>{11, 12, 13, 14, -1, -1}));
                EXPECT_EQ(xd, (std::vector<double>{15, 16, 17, 18, -2, -2}));
            } else {
                EXPECT_EQ(xb, std::vector<double>(6, -1.0));
                EXPECT_EQ(xd, std::vector<double>(6, -2.0));
            }
            EXPECT_EQ(s.xuubest, s.xuu);
        }
    }
}

TEST(StartSearch, NoStartsGiveOnlyTheFraming) {
    State s = three_groups(3);
    {
        testing::UnitCapture cap;
        std::vector<double> xb(24, 0.0), xd(12, 0.0);
        EXPECT_FALSE(auto_search(s, 3, SearchCounts{0, 0}, 100.0, ShortFit{kTol, 1500, kFaopts, 0}, xb, xd));
        EXPECT_EQ(cap.text(kReport),
                  "   --------------------------\n"
                  "\n"
                  " Possible starting solutions found\n"
                  "\n"
                  "   --------------------------\n"
                  "\n");
        EXPECT_EQ(cap.text(kConsole), " No solutions found.\n");
    }
    {
        // In a bootstrap replicate nothing at all is written.
        testing::UnitCapture cap;
        std::vector<double> xb(24, 0.0), xd(12, 0.0);
        EXPECT_FALSE(auto_search(s, 3, SearchCounts{0, 0}, 100.0, ShortFit{kTol, 1500, kFaopts, 1}, xb, xd));
        EXPECT_EQ(cap.text(kReport), "");
        EXPECT_EQ(cap.text(kConsole), "");
    }
}

TEST(StartSearch, FailedKmeansStartsAreReportedAndNotFitted) {
    // A constant second variable: every k-means start fails with code 1
    // before a seed is drawn; the line is written in a replicate as well.
    std::vector<double> v;
    for (int j = 0; j < 12; ++j) {
        v.push_back(j * 0.7);
        v.push_back(3.0);
    }
    for (int iresamp : {0, 1}) {
        SCOPED_TRACE(iresamp);
        State s = with_rows(v, 2, 1, 2);
        const State before = s;
        testing::UnitCapture cap;
        std::vector<double> xb(4, 0.0), xd(4, 0.0);
        EXPECT_FALSE(auto_search(s, 2, SearchCounts{0, 2}, 100.0, ShortFit{kTol, 1500, kFaopts, iresamp}, xb, xd));
        const std::string seeds = seeds_line(before.rng);
        if (iresamp == 0) {
            EXPECT_EQ(cap.text(kReport),
                      "   --------------------------\n"
                      "   K-means Start  1\n" + seeds + "\n"
                      " Due to error code  1  this solution ignored\n"
                      "   K-means Start  2\n" + seeds + "\n"
                      " Due to error code  1  this solution ignored\n"
                      "\n"
                      " Possible starting solutions found\n"
                      "\n"
                      "   --------------------------\n"
                      "\n");
            EXPECT_EQ(cap.text(kConsole),
                      "   Calling K-means Start  1\n"
                      "   Calling K-means Start  2\n"
                      " No solutions found.\n");
        } else {
            EXPECT_EQ(cap.text(kReport),
                      " Due to error code  1  this solution ignored\n"
                      " Due to error code  1  this solution ignored\n");
            EXPECT_EQ(cap.text(kConsole),
                      "   Calling K-means Start  1\n"
                      "   Calling K-means Start  2\n");
        }
        EXPECT_EQ(s.xmu, before.xmu);
        EXPECT_EQ(s.xvar, before.xvar);
        EXPECT_EQ(s.t, before.t);
        EXPECT_EQ(s.xuubest, before.xuubest);
    }
}

TEST(StartSearch, StartWithoutANumberIsNotKept) {
    // psub 0 draws nothing: every parameter of the start is 0/0. Its fit,
    // whichever way it ends, must not become the best start.
    State s = three_groups(3);
    const State before = s;
    testing::UnitCapture cap;
    std::vector<double> xb(24, -1.0), xd(12, -1.0);
    EXPECT_FALSE(auto_search(s, 3, SearchCounts{1, 0}, 0.0, ShortFit{kTol, 1500, kFaopts, 0}, xb, xd));
    EXPECT_EQ(cap.text(kConsole).find(" Update\n"), std::string::npos);
    const auto rep = search_lines(cap.text(kReport));
    ASSERT_GE(rep.size(), 6u);
    EXPECT_EQ(rep[rep.size() - 3], "");  // the list line: nothing listed
    EXPECT_EQ(rep[rep.size() - 4], " Possible starting solutions found");
    EXPECT_EQ(s.xmu, before.xmu);
    EXPECT_EQ(s.xvar, before.xvar);
    EXPECT_EQ(s.t, before.t);
    EXPECT_EQ(xb, std::vector<double>(24, -1.0));
    EXPECT_EQ(s.xuubest, before.xuubest);
    EXPECT_NE(cap.text(kConsole).find(" No solutions found."), std::string::npos);
}

TEST(StartSearch, RejectedFirstStartDoesNotBlockALaterStart) {
    // First a 0/0 random start, then a sound k-means start: the k-means start
    // is the first accepted one and is kept.
    State s = three_groups(3);
    testing::UnitCapture cap;
    std::vector<double> xb(24, 0.0), xd(12, 0.0);
    EXPECT_TRUE(auto_search(s, 3, SearchCounts{1, 1}, 0.0, ShortFit{kTol, 1500, kFaopts, 0}, xb, xd));
    const std::string con = cap.text(kConsole);
    const auto update = con.find(" Update\n");
    ASSERT_NE(update, std::string::npos);
    EXPECT_GT(update, con.find("   Calling K-means Start  1"));
    EXPECT_EQ(con.find(" No solutions found."), std::string::npos);
}

// A candidate from the true groups of the three-group data (50 each, in order).
void true_groups(const State& s, SearchWork& w) {
    const int per = 50;
    // Means and covariances are built up by addition, so leftovers from an earlier use of w would
    // be counted in. The proportions are assigned and need no clearing.
    std::fill(w.mu.begin(), w.mu.end(), 0.0);
    std::fill(w.var.begin(), w.var.end(), 0.0);
    for (int k = 0; k < 3; ++k) {
        w.t[k] = 1.0 / 3.0;
        for (int j = k * per; j < (k + 1) * per; ++j)
            for (int v = 0; v < 4; ++v) w.mu[k * 4 + v] += s.X(j, v) / per;
        // A second pass, because the deviations need the finished means of the group. b stops at
        // a, so each of the 10 distinct pairs of 4 variables is added once to the packed matrix.
        for (int j = k * per; j < (k + 1) * per; ++j)
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b <= a; ++b)
                    w.var[k * 10 + ic(a, b)] +=
                        (s.X(j, a) - w.mu[k * 4 + a]) * (s.X(j, b) - w.mu[k * 4 + b]) / per;
    }
}

// The short fit of a start as the search makes it, with the test's best
// start (best, first) and its fit's log-likelihood and status code.
void fit_start(State& s, SearchWork& w, std::vector<double>& xb, std::vector<double>& xd, double& best,
               double& current, int& first, int& ier) {
    BestStart kept{xb, xd, best, first};
    const StartFit r = fit(s, 3, w, ShortFit{kTol, 1500, kFaopts, 0}, kept);
    best = kept.best;
    first = kept.first;
    current = r.loglik;
    ier = static_cast<int>(r.status);
}

TEST(StartSearch, FitBorrowsTheModelArraysAndGivesThemBack) {
    State s = three_groups(4);
    const State before = s;
    SearchWork w;
    w.size_for(s, 3);
    true_groups(s, w);
    const SearchWork start = w;
    std::vector<double> xb(32, -1.0), xd(16, -1.0);

    // best 0 is above any log-likelihood here: the start is fitted, not kept.
    double best = 0.0, current = kNaN;
    int first = 0, ier = 0;
    testing::UnitCapture cap;
    fit_start(s, w, xb, xd, best, current, first, ier);
    ASSERT_LE(ier, 0);
    EXPECT_LT(current, 0.0);
    EXPECT_EQ(best, 0.0);
    EXPECT_EQ(s.xmu, before.xmu);
    EXPECT_EQ(s.t, before.t);
    EXPECT_TRUE(std::equal(s.xvar.begin(), s.xvar.begin() + 30, before.xvar.begin()));
    EXPECT_EQ(s.xuubest, before.xuubest);
    EXPECT_EQ(xb, std::vector<double>(32, -1.0));
    EXPECT_EQ(xd, std::vector<double>(16, -1.0));
    // The candidate now holds the fitted model.
    EXPECT_NE(w.mu, start.mu);
    EXPECT_NE(w.var, start.var);
    EXPECT_NEAR(w.t[0] + w.t[1] + w.t[2], 1.0, 1e-12);
    const auto con = lines_of(cap.text(kConsole));
    ASSERT_GE(con.size(), 2u);
    EXPECT_EQ(con.front(), " Calling EM from Fit");
    EXPECT_EQ(con.back(), " Return to fit from EM ");

    // A candidate that is not a number, tried first, is not kept.
    std::fill(w.mu.begin(), w.mu.end(), kNaN);
    std::fill(w.var.begin(), w.var.end(), kNaN);
    std::fill(w.t.begin(), w.t.end(), kNaN);
    first = 1;
    fit_start(s, w, xb, xd, best, current, first, ier);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(best, 0.0);
    EXPECT_EQ(s.xmu, before.xmu);
    EXPECT_EQ(xb, std::vector<double>(32, -1.0));
}

TEST(StartSearch, EqualLogLikelihoodsKeepTheFirstStart) {
    State s = three_groups(3);
    SearchWork w;
    w.size_for(s, 3);
    true_groups(s, w);
    const SearchWork start = w;
    std::vector<double> xb(24, 0.0), xd(12, 0.0);
    double best = 0.0, current = 0.0;
    int first = 1, ier = 0;
    testing::UnitCapture cap;
    fit_start(s, w, xb, xd, best, current, first, ier);
    ASSERT_LE(ier, 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(best, current);
    const double kept = best;
    const auto kept_mu = s.xmu;

    w = start;
    fit_start(s, w, xb, xd, best, current, first, ier);
    EXPECT_EQ(current, kept);  // the same start fits to the same value
    EXPECT_EQ(best, kept);
    EXPECT_EQ(s.xmu, kept_mu);
    const std::string con = cap.text(kConsole);
    const auto once = con.find(" Update\n");
    ASSERT_NE(once, std::string::npos);
    EXPECT_EQ(con.find(" Update\n", once + 1), std::string::npos);
}

TEST(StartSearch, SearchLinesSeedsAndTheBestStart) {
    for (int iresamp : {0, 1}) {
        SCOPED_TRACE(iresamp);
        State s = three_groups(4);  // G = 4, the search is for g = 3
        const State before = s;
        testing::UnitCapture cap;
        std::vector<double> xb(32, -1.0), xd(16, -1.0);
        EXPECT_TRUE(auto_search(s, 3, SearchCounts{2, 2}, 100.0, ShortFit{kTol, 1500, kFaopts, iresamp}, xb, xd));

        // The search's own report lines; em writes no progress at iprog 1.
        const auto rep = search_lines(cap.text(kReport));
        std::vector<double> ll;
        if (iresamp == 1) {
            EXPECT_TRUE(rep.empty());
        } else {
            // Each random start draws n uniforms, each k-means start g; em draws none here.
            const Rng seeds[4] = {before.rng, advanced(before.rng, 150), advanced(before.rng, 300),
                                  advanced(before.rng, 303)};
            const std::string rule = "   --------------------------";
            ASSERT_EQ(rep.size(), 1u + 2 * 4 + 2 * 3 + 5);
            std::size_t r = 0;
            EXPECT_EQ(rep[r++], rule);
            for (int j = 0; j < 4; ++j) {
                const bool random_start = j < 2;
                EXPECT_EQ(rep[r++], (random_start ? "   Random Start  " : "   K-means Start  ") +
                                        std::to_string(random_start ? j + 1 : j - 1));
                EXPECT_EQ(rep[r++], seeds_line(seeds[j]));
                const std::string head = "      Log Likelihood =  ";
                ASSERT_EQ(rep[r].substr(0, head.size()), head);
                ll.push_back(std::stod(rep[r++].substr(head.size())));
                if (random_start) {
                    EXPECT_EQ(rep[r++], rule);
                }
            }
            EXPECT_EQ(rep[r++], "");
            EXPECT_EQ(rep[r++], " Possible starting solutions found");
            Record list;
            list << std::span<const double>(ll);
            EXPECT_EQ(rep[r++], list.str());
            EXPECT_EQ(rep[r++], rule);
            EXPECT_EQ(rep[r++], "");
        }

        // The console: the search's lines in order, "Update" at every new best.
        std::vector<std::string> mine;
        for (const auto& l : lines_of(cap.text(kConsole))) {
            if (l.rfind("   Calling ", 0) == 0 || l == " Calling EM from Fit" ||
                l == " Return to fit from EM " || l == " Update" || l == " No solutions found.")
                mine.push_back(l);
        }
        if (iresamp == 0) {
            std::vector<std::string> want;
            double top = 0.0;
            for (int j = 0; j < 4; ++j) {
                want.push_back(j < 2 ? "   Calling Random Start  " + std::to_string(j + 1)
                                     : "   Calling K-means Start  " + std::to_string(j - 1));
                want.push_back(" Calling EM from Fit");
                want.push_back(" Return to fit from EM ");
                if (j == 0 || ll[j] > top) {
                    want.push_back(" Update");
                    top = ll[j];
                }
            }
            EXPECT_EQ(mine, want);
        }

        // Rows beyond g are not the search's (the M-step clears every xvar
        // row, so only xmu and t show it).
        for (int v = 0; v < 4; ++v) EXPECT_EQ(s.xmu[12 + v], before.xmu[12 + v]);
        EXPECT_EQ(s.t[3], before.t[3]);
        for (int e = 24; e < 32; ++e) EXPECT_EQ(xb[e], -1.0);
        for (int e = 12; e < 16; ++e) EXPECT_EQ(xd[e], -1.0);
        EXPECT_NEAR(s.t[0] + s.t[1] + s.t[2], 1.0, 1e-12);
        EXPECT_EQ(s.xuubest, s.xuu);

        // An EM fit from the kept start and its loadings reaches at least the
        // best log-likelihood of the search.
        if (iresamp == 0) {
            double top = ll[0];
            for (double v : ll) top = std::max(top, v);
            double again = kNaN;
            int ier = 0;
            FitOptions o;
            o.tol = kTol;
            o.faopts = kFaopts;
            o.fsflag = 0.0;
            o.iresamp = 1;
            FitWork work;
            s.g = 3;
            s.xb = xb;
            s.xd = xd;
            const FitResult r = em(s, s, o, work);
            again = r.loglik;
            ier = r.status;
            EXPECT_LE(ier, 0);
            EXPECT_GE(again, top - 1e-6 * std::fabs(top));
        }
    }
}

TEST(StartSearch, DegreesOfFreedomAreSetForEveryStart) {
    // t components with moment estimates: nu comes from each start before its fit.
    State s = three_groups(3);
    s.irobust = 4;
    testing::UnitCapture cap;
    std::vector<double> xb(24, 0.0), xd(12, 0.0);
    auto_search(s, 3, SearchCounts{1, 1}, 100.0, ShortFit{kTol, 1500, kFaopts, 1}, xb, xd);
    std::vector<std::string> order;
    for (const auto& l : lines_of(cap.text(kConsole))) {
        if (l.rfind("   Calling ", 0) == 0 || l == " Calling EM from Fit" || l == " ===========")
            order.push_back(l);
        else if (l.rfind(" XUU= ", 0) == 0)
            order.push_back("XUU");
    }
    const std::vector<std::string> want = {
        "   Calling Random Start  1", "XUU", "XUU", "XUU", " ===========", " Calling EM from Fit",
        "   Calling K-means Start  1", "XUU", "XUU", "XUU", " ===========", " Calling EM from Fit"};
    EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace torva
