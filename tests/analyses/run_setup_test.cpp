// The set-up of a run from values: the stored parameters placed in the
// model arrays with each part told in order, scaling that stops at a
// constant column, the starting nu of t components and the seeds.
#include "analyses/run_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace torva {
namespace {

// 4 observations of 2 variables, row-major.
const std::vector<double> kData = {1.0, 10.0, 2.0, 10.0, 3.0, 14.0, 6.0, 14.0};

RunRequest request(double istart, int g) {
    RunRequest rq;
    rq.st.imode = 2;
    rq.st.gmin = rq.st.gmax = g;
    rq.st.istart = istart;
    return rq;
}

TEST(RunSetup, PlacesStoredParametersAndTellsEachPartInOrder) {
    State s;
    RunRequest rq = request(2.0, 2);
    const std::vector<double> weights = {0.25, 0.75};
    const std::vector<double> means = {1.0, 2.0, 3.0, 4.0};
    // Full matrices; the upper triangle (99) is not read.
    const std::vector<double> cov = {5.0, 99.0, 6.0, 7.0, 8.0, 99.0, 9.0, 10.0};
    rq.parameters = ParameterValues{weights, means, cov};
    std::vector<std::pair<ParameterPart, int>> told;
    rq.placed = [&](ParameterPart part, int group) { told.emplace_back(part, group); };
    RunArrays w;
    ASSERT_TRUE(prepare_run(s, rq, RunData{4, 2, kData.data(), false}, w).ok());
    EXPECT_EQ(s.values(), kData.data());  // read in place
    EXPECT_EQ(std::vector<double>(s.t.begin(), s.t.begin() + 2), weights);
    EXPECT_EQ(std::vector<double>(s.xmu.begin(), s.xmu.begin() + 4), means);
    // packed lower triangles by rows: (1,1) (2,1) (2,2)
    EXPECT_EQ(std::vector<double>(s.xvar.begin(), s.xvar.begin() + 6),
              (std::vector<double>{5.0, 6.0, 7.0, 8.0, 9.0, 10.0}));
    const std::vector<std::pair<ParameterPart, int>> order = {
        {ParameterPart::mean, 1}, {ParameterPart::covariance, 1}, {ParameterPart::mean, 2},
        {ParameterPart::covariance, 2}, {ParameterPart::proportions, 0}, {ParameterPart::all, 0}};
    EXPECT_EQ(told, order);
}

TEST(RunSetup, ScalingStandardisesACopyOrStopsAtTheFirstConstantColumn) {
    {
        State s;
        RunRequest rq = request(3.0, 1);
        rq.st.iscale = 1.0;
        RunArrays w;
        ASSERT_TRUE(prepare_run(s, rq, RunData{4, 2, kData.data(), true}, w).ok());
        // Column means 3 and 12, variances (divisor n - 1) 14/3 and 16/3.
        EXPECT_DOUBLE_EQ(w.centre[0], 3.0);
        EXPECT_DOUBLE_EQ(w.centre[1], 12.0);
        EXPECT_DOUBLE_EQ(w.scale[0], std::sqrt(14.0 / 3.0));
        EXPECT_DOUBLE_EQ(w.scale[1], std::sqrt(16.0 / 3.0));
        EXPECT_DOUBLE_EQ(s.X(0, 0), (1.0 - 3.0) / std::sqrt(14.0 / 3.0));
        EXPECT_DOUBLE_EQ(s.X(3, 1), (14.0 - 12.0) / std::sqrt(16.0 / 3.0));
        EXPECT_EQ(kData[0], 1.0);  // the caller's values untouched
    }
    {
        std::vector<double> x = kData;
        for (int j = 0; j < 4; ++j) x[static_cast<std::size_t>(j) * 2 + 1] = 2.5;
        State s;
        RunRequest rq = request(3.0, 1);
        rq.st.iscale = 1.0;
        RunArrays w;
        const SetupStatus st = prepare_run(s, rq, RunData{4, 2, x.data(), true}, w);
        EXPECT_EQ(st.fault, SetupFault::constant_column);
        EXPECT_EQ(st.column, 1);
        EXPECT_EQ(s.x, x);  // nothing changed
    }
}

// The nu given: every component row's starting value, the last repeated
// (a fit of one g has g + 1 rows, the bootstrap's larger fit among them).
// The seeds given start the generator (a first seed of 0 keeps the rest of
// the tested state) and are saved as the run's first.
TEST(RunSetup, StartingNuAndSeedsAsTheRequestGivesThem) {
    struct Case {
        std::array<int, 3> seeds;
        bool keeps_tested;
    };
    for (const Case& c : {Case{{11, 22, 33}, false}, Case{{0, 22, 33}, true}}) {
        State s;
        s.irobust = 2;
        RunRequest rq = request(3.0, 3);
        rq.nu = std::vector<double>{4.0, 7.5};
        rq.seeds = c.seeds;
        RunArrays w;
        ASSERT_TRUE(prepare_run(s, rq, RunData{4, 2, kData.data(), false}, w).ok());
        EXPECT_EQ(s.xuuorg, (std::vector<double>{4.0, 7.5, 7.5, 7.5}));
        State tested;
        test_generator(tested);
        for (int k = 0; k < 3; ++k) {
            const int want = k == 0 && c.keeps_tested ? 0 : c.keeps_tested ? tested.rng.iseed[k] : c.seeds[k];
            EXPECT_EQ(s.rng.iseed[k], want) << k;
            EXPECT_EQ(s.iseed0[k], want) << k;
        }
        EXPECT_EQ(w.tau.size(), 4u * 4u);  // a t run's memberships, n x rows
    }
}

}  // namespace
}  // namespace torva
