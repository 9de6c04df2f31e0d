#include "report/fit_lines.h"
#include "start/kmeans.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "parallel/block_sums.h"
#include "start/kmeans_block.h"
#include "support/shared_loops.h"
#include "support/unit_capture.h"

namespace torva {
namespace {

constexpr int kSeeds[3] = {1234, 5678, 9012};

State data_set(const std::vector<std::vector<double>>& rows, int G, int ncov) {
    State s;
    s.nind = static_cast<int>(rows.size());
    s.natt = static_cast<int>(rows[0].size());
    s.ldx = s.natt;
    s.ncov = ncov;
    allocate_model(s, G);
    for (const auto& r : rows) s.x.insert(s.x.end(), r.begin(), r.end());
    s.rng.randok = 1.0;
    for (int i = 0; i < 3; ++i) s.rng.iseed[i] = kSeeds[i];
    return s;
}

// Column means (divisor n) and variances (divisor n - 1), as the search passes them.
struct Moments {
    std::vector<double> mean, var;
};
Moments moments(const State& s) {
    Moments m{std::vector<double>(s.natt, 0.0), std::vector<double>(s.natt, 0.0)};
    for (int k = 0; k < s.natt; ++k) {
        for (int j = 0; j < s.nind; ++j) m.mean[k] += s.X(j, k) / s.nind;
        for (int j = 0; j < s.nind; ++j)
            m.var[k] += (s.X(j, k) - m.mean[k]) * (s.X(j, k) - m.mean[k]) / (s.nind - 1);
    }
    return m;
}

Rng advanced(Rng from, int count) {
    for (int c = 0; c < count; ++c) random(from.iseed[0], from.iseed[1], from.iseed[2]);
    return from;
}

bool same_state(const Rng& a, const Rng& b) {
    return a.iseed[0] == b.iseed[0] && a.iseed[1] == b.iseed[1] && a.iseed[2] == b.iseed[2];
}

// A generator state, found along the stream from kSeeds, whose next draws
// pick the seed observations `obs` (trunc(n u)) in order.
Rng drawing(const std::vector<int>& obs, int n) {
    Rng at;
    at.randok = 1.0;
    for (int i = 0; i < 3; ++i) at.iseed[i] = kSeeds[i];
    for (int tries = 0; tries < 1000000; ++tries) {
        Rng probe = at;
        bool hit = true;
        for (int c : obs) {
            if (static_cast<int>(n * random(probe.iseed[0], probe.iseed[1], probe.iseed[2])) != c) {
                hit = false;
                break;
            }
        }
        if (hit) return at;
        at = advanced(at, 1);
    }
    ADD_FAILURE() << "no generator state draws the wanted seeds";
    return at;
}

struct Start {
    std::vector<double> mu, var, tp, tau;
    int ier = 0;
};

Start run(State& s, int g) {
    Start o{std::vector<double>(g * s.natt, -1.0), std::vector<double>(g * s.pp(), -1.0),
            std::vector<double>(g, -1.0), std::vector<double>(s.nind * g, -1.0)};
    const Moments m = moments(s);
    const KmeansResult r = kmeans(KmeansProblem{s, s.ncov, m.mean, m.var}, s.rng, g, KmeansStart{o.mu, o.var, o.tp, o.tau});
    write_notes(r.notes);
    o.ier = static_cast<int>(r.status);
    return o;
}

// K-means one observation at a time, as the text states it: the first pass
// against the seeds sets tau, later passes rebuild the running means until
// the centres move by at most 0.001f, then proportions and covariances.
Start plain_kmeans(State& s, int g, const Moments& m) {
    const int n = s.nind, p = s.natt;
    const std::size_t pp = s.pp();
    Start o{std::vector<double>(g * p, 0.0), std::vector<double>(g * pp, 0.0),
            std::vector<double>(g, 0.0), std::vector<double>(n * g, 0.0)};
    std::vector<double> sd(p), centres(g * p), acc(g * p, 0.0), z(p);
    for (int j = 0; j < p; ++j) sd[j] = std::sqrt(m.var[j]);
    kseed(s, s.rng, g, centres, m.mean, m.var);
    auto zed = [&](int i) {
        for (int j = 0; j < p; ++j) z[j] = (s.X(i, j) - m.mean[j]) / sd[j];
    };
    // A pass in blocks of kSumBlock: each block's running means from zero,
    // then combined with those of the blocks before it, weighted by counts.
    std::vector<int> counts(g, 0);
    auto pass = [&](bool first) {
        std::fill(acc.begin(), acc.end(), 0.0);
        std::vector<double> total(g, 0.0);
        for (int b0 = 0; b0 < n; b0 += kSumBlock) {
            std::vector<double> bacc(g * p, 0.0);
            std::fill(counts.begin(), counts.end(), 0);
            for (int i = b0; i < std::min(n, b0 + kSumBlock); ++i) {
                zed(i);
                const int k = winner(g, p, z.data(), centres);
                init(p, z.data(), bacc, k, counts);
                if (first) o.tau[i * g + k] = 1.0;
            }
            for (int k = 0; k < g; ++k) {
                const double nt = total[k], nb = counts[k];
                for (int j = 0; j < p && nb > 0; ++j) {
                    double& a = acc[k * p + j];
                    a = nt == 0.0 ? bacc[k * p + j] : (a * nt + bacc[k * p + j] * nb) / (nt + nb);
                }
                total[k] = nt + nb;
            }
        }
    };
    pass(true);
    for (int k = 0; k < 500; ++k) {
        centres = acc;
        pass(false);
        if (rule(g, p, centres, acc) <= static_cast<double>(0.001f)) break;
    }
    for (int k = 0; k < g; ++k)
        for (int j = 0; j < p; ++j) o.mu[k * p + j] = acc[k * p + j] * sd[j] + m.mean[j];
    for (int b0 = 0; b0 < n; b0 += kSumBlock) {
        std::vector<double> bvar(g * pp, 0.0);
        for (int i = b0; i < std::min(n, b0 + kSumBlock); ++i) {
            zed(i);
            const int k = winner(g, p, z.data(), acc);
            o.tp[k] += 1.0;
            for (int j = 0; j < p; ++j)
                for (int l = 0; l <= j; ++l)
                    bvar[k * pp + ic(l, j)] +=
                        (s.X(i, l) - o.mu[k * p + l]) * (s.X(i, j) - o.mu[k * p + j]);
        }
        for (std::size_t e = 0; e < g * pp; ++e) o.var[e] += bvar[e];
    }
    if (s.ncov == 1) {
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (int k = 0; k < g; ++k) sum += o.var[k * pp + e];
            for (int k = 0; k < g; ++k) o.var[k * pp + e] = 0.0;
            o.var[e] = sum / n;
        }
        for (int k = 1; k < g; ++k)
            std::copy(o.var.begin(), o.var.begin() + pp, o.var.begin() + k * pp);
    } else {
        for (int k = 0; k < g; ++k)
            for (std::size_t e = 0; e < pp; ++e) o.var[k * pp + e] /= o.tp[k];
    }
    for (int k = 0; k < g; ++k) o.tp[k] /= n;
    return o;
}

// Enough observations for the passes to run on several threads (every
// thread has blocks; the last block is short): with 1, 2, 3 and 7 threads
// the start equals the plain computation in blocks bit for bit, for both
// covariance options, and draws the same seeds.
TEST(Kmeans, EveryThreadCountMatchesThePlainComputation) {
    testing::SharedLoops shared;
    const int n = 8 * kSumBlock + 77, p = 7, g = 3;
    std::vector<std::vector<double>> rows(n, std::vector<double>(p));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j)
            rows[i][j] = 4.0 * (i % 3) * ((j % 2) ? 1.0 : -1.0) + std::sin(1.3 * i + 0.7 * j);
    for (int ncov : {2, 1}) {
        State ref = data_set(rows, g, ncov);
        const Start want = plain_kmeans(ref, g, moments(ref));
        for (int threads : {1, 2, 3, 7}) {
            omp_set_num_threads(threads);
            State s = data_set(rows, g, ncov);
            const Start got = run(s, g);
            const std::string where =
                "ncov " + std::to_string(ncov) + ", threads " + std::to_string(threads);
            EXPECT_EQ(got.ier, 0) << where;
            EXPECT_TRUE(got.tau == want.tau) << where;
            EXPECT_TRUE(got.mu == want.mu) << where;
            EXPECT_TRUE(got.var == want.var) << where;
            EXPECT_TRUE(got.tp == want.tp) << where;
            EXPECT_TRUE(same_state(s.rng, ref.rng)) << where;
        }
    }
}

TEST(Winner, NearestCentreWithTiesToTheLaterCluster) {
    struct Case {
        std::vector<double> centres;  // g x 2
        int want;
    } cases[] = {
        {{0.0, 0.0, 3.0, 3.0, 5.0, 5.0}, 0},
        {{3.0, 3.0, 1.0, 1.0, 5.0, 5.0}, 1},
        {{2.0, 0.0, 0.0, 2.0, 5.0, 5.0}, 1},   // equal distances: the later
        {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 2},   // three equal centres
        {{1.0, 1.0, 9.0, 9.0, 1.0, 1.0}, 2},
    };
    const double z[2] = {1.0, 1.0};
    for (const Case& c : cases) EXPECT_EQ(winner(3, 2, z, c.centres), c.want);
}

// The passes' block kernel against winner, observation by observation: the
// same choice to the last bit, ties (repeated centres, observations on a
// centre) included, for blocks and centre counts past whole steps.
TEST(Winner, TheBlockKernelChoosesAsWinner) {
    struct Shape {
        int g, p, nb;
    };
    const Shape shapes[] = {{1, 3, 5}, {3, 7, 16}, {4, 1, 17}, {5, 100, 40}, {10, 784, 33}, {9, 12, 256}};
    for (const Shape& sh : shapes) {
        const int g = sh.g, p = sh.p, nb = sh.nb;
        SCOPED_TRACE("g " + std::to_string(g) + " p " + std::to_string(p) + " nb " + std::to_string(nb));
        std::vector<double> centres(static_cast<std::size_t>(g) * p), z(static_cast<std::size_t>(nb) * p);
        unsigned state = 17;
        auto next = [&] {
            state = state * 1103515245u + 12345u;
            return static_cast<double>((state >> 8) % 1000) / 250.0 - 2.0;
        };
        for (double& c : centres) c = next();
        if (g > 2) std::copy_n(centres.begin(), p, centres.begin() + 2 * p);  // centre 2 repeats centre 0
        for (double& v : z) v = next();
        if (nb > 3) std::copy_n(centres.begin(), p, z.begin() + 3 * p);  // observation 3 on centre 0
        const std::size_t gpad = (static_cast<std::size_t>(g) + kWinnerCentres - 1) / kWinnerCentres * kWinnerCentres;
        const std::size_t pitch = (static_cast<std::size_t>(nb) + kWinnerRows - 1) / kWinnerRows * kWinnerRows;
        std::vector<double> ct(static_cast<std::size_t>(p) * gpad, 0.0), zt(static_cast<std::size_t>(p) * pitch, 0.0);
        for (int k = 0; k < g; ++k)
            for (int j = 0; j < p; ++j) ct[static_cast<std::size_t>(j) * gpad + k] = centres[static_cast<std::size_t>(k) * p + j];
        transpose_rows(z.data(), nb, p, zt.data(), pitch);
        std::vector<int> nearest(static_cast<std::size_t>(nb), -1);
        block_winners(g, p, zt.data(), pitch, nb, ct.data(), gpad, nearest.data());
        for (int r = 0; r < nb; ++r)
            EXPECT_EQ(nearest[static_cast<std::size_t>(r)], winner(g, p, z.data() + static_cast<std::size_t>(r) * p, centres))
                << r;
        if (g > 2 && nb > 3) {
            EXPECT_EQ(nearest[3], 2);  // the later of two equal centres
        }
    }
}

TEST(Kmeans, OneClusterConvergesAtOnceOnTheSampleMoments) {
    const std::vector<std::vector<double>> rows = {
        {1.0, 4.0}, {2.5, 3.0}, {0.5, 7.0}, {4.0, 1.0}, {3.0, 2.5}, {1.5, 6.5}};
    for (int ncov : {1, 2}) {
        SCOPED_TRACE(ncov);
        State s = data_set(rows, 1, ncov);
        const Rng before = s.rng;
        testing::UnitCapture cap;
        const Start o = run(s, 1);
        EXPECT_EQ(o.ier, 0);
        EXPECT_EQ(cap.text(kStderr), "");
        EXPECT_TRUE(same_state(s.rng, advanced(before, 1)));  // one seed, nothing more
        EXPECT_EQ(o.tp[0], 1.0);
        EXPECT_EQ(o.tau, std::vector<double>(6, 1.0));
        const double n = 6.0;
        const double m0 = 12.5 / n, m1 = 24.0 / n;
        EXPECT_NEAR(o.mu[0], m0, 1e-13);
        EXPECT_NEAR(o.mu[1], m1, 1e-13);
        double s00 = 0.0, s10 = 0.0, s11 = 0.0;
        for (const auto& r : rows) {
            s00 += (r[0] - m0) * (r[0] - m0);
            s10 += (r[1] - m1) * (r[0] - m0);
            s11 += (r[1] - m1) * (r[1] - m1);
        }
        EXPECT_NEAR(o.var[ic(0, 0)], s00 / n, 1e-13);  // divisor n under both options
        EXPECT_NEAR(o.var[ic(1, 0)], s10 / n, 1e-13);
        EXPECT_NEAR(o.var[ic(1, 1)], s11 / n, 1e-13);
    }
}

TEST(Kmeans, MembershipKeepsTheFirstAssignment) {
    // Seeds on x = 0 and x = 1: the first pass gives {0} and {1, 2, 6, 7, 8};
    // the clustering then moves to {0, 1, 2} and {6, 7, 8}.
    const std::vector<std::vector<double>> rows = {{0.0}, {1.0}, {2.0}, {6.0}, {7.0}, {8.0}};
    for (int ncov : {1, 2}) {
        SCOPED_TRACE(ncov);
        State s = data_set(rows, 2, ncov);
        s.rng = drawing({0, 1}, 6);
        const Rng before = s.rng;
        const Start o = run(s, 2);
        EXPECT_EQ(o.ier, 0);
        EXPECT_TRUE(same_state(s.rng, advanced(before, 2)));
        EXPECT_EQ(o.tau, (std::vector<double>{1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
        EXPECT_NEAR(o.mu[0], 1.0, 1e-13);
        EXPECT_NEAR(o.mu[1], 7.0, 1e-13);
        EXPECT_EQ(o.tp, (std::vector<double>{0.5, 0.5}));
        // Within-cluster sums 2 and 2: divided by the count 3 (option 2) or,
        // pooled, by n = 6 (option 1); 2/3 either way here.
        EXPECT_NEAR(o.var[0], 2.0 / 3.0, 1e-13);
        EXPECT_EQ(o.var[1], o.var[0]);
    }
}

TEST(Kmeans, PooledMatricesAreWithinSumsOverN) {
    // Clusters {0, 1, 2} (sum 2) and {6, 10} (sum 8): pooled (2 + 8) / 5 = 2,
    // unrestricted 2/3 and 4.
    const std::vector<std::vector<double>> rows = {{0.0}, {1.0}, {2.0}, {6.0}, {10.0}};
    const double want[2][2] = {{2.0, 2.0}, {2.0 / 3.0, 4.0}};
    for (int ncov : {1, 2}) {
        State s = data_set(rows, 2, ncov);
        s.rng = drawing({0, 4}, 5);
        const Start o = run(s, 2);
        EXPECT_EQ(o.ier, 0);
        EXPECT_NEAR(o.var[0], want[ncov - 1][0], 1e-13) << ncov;
        EXPECT_NEAR(o.var[1], want[ncov - 1][1], 1e-13) << ncov;
    }
}

TEST(Kmeans, TwoSeedsOnOneObservationEmptyTheEarlierCluster) {
    // Both seeds on the same observation: every tie goes to cluster 1, so
    // cluster 0 is empty after the first pass. With x = -1, 1 the running mean
    // is exactly the grand mean, cluster 0 never recovers: code 1.
    State s = data_set({{-1.0}, {1.0}}, 2, 2);
    s.rng = drawing({1, 1}, 2);
    const Start o = run(s, 2);
    EXPECT_EQ(o.tau, (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(o.ier, 1);

    // With a third group between the two seeds' groups the emptied cluster
    // moves to the grand mean and takes that group.
    State r = data_set({{-10.0}, {-10.5}, {-9.5}, {0.2}, {-0.2}, {0.1}, {10.0}, {10.5}, {9.5}}, 3, 2);
    r.rng = drawing({1, 1, 7}, 9);
    const Rng before = r.rng;
    const Start q = run(r, 3);
    EXPECT_TRUE(same_state(r.rng, advanced(before, 3)));
    EXPECT_EQ(q.ier, 0);
    // First pass against the seeds -10.5 (twice) and 10.5: cluster 0 empty.
    const int first[9] = {1, 1, 1, 2, 1, 2, 2, 2, 2};
    for (int j = 0; j < 9; ++j) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(q.tau[j * 3 + k], k == first[j] ? 1.0 : 0.0) << j;
    }
    EXPECT_NEAR(q.mu[0], (0.2 - 0.2 + 0.1) / 3.0, 1e-13);
    EXPECT_NEAR(q.mu[1], -10.0, 1e-13);
    EXPECT_NEAR(q.mu[2], 10.0, 1e-13);
    for (double t : q.tp) EXPECT_NEAR(t, 1.0 / 3.0, 1e-15);
}

TEST(Kmeans, VariableWithoutVarianceStopsBeforeAnySeed) {
    State s = data_set({{1.0, 3.0}, {2.0, 3.0}, {4.0, 3.0}}, 2, 2);
    const Rng before = s.rng;
    const Start o = run(s, 2);
    EXPECT_EQ(o.ier, 1);
    EXPECT_TRUE(same_state(s.rng, before));
    EXPECT_EQ(o.tau, std::vector<double>(6, 0.0));
}

// k-means++ seeds replayed from the generator: the first observation
// trunc(n u), each next where u times the sum of the squared distances to
// the nearest seed so far falls in the running sum; g uniforms in all.
TEST(KmeansPlus, SeedsFollowTheGeneratorByTheirSquaredDistances) {
    State s = data_set({{0.0}, {1.0}, {2.0}, {3.0}, {10.0}, {11.0}, {30.0}, {31.0}}, 3, 2);
    const Moments m = moments(s);
    const std::vector<double> sd = plus_deviations(1, m.var);
    const int n = s.nind, g = 3;
    int differ = 0;
    for (int shift = 0; shift < 40; ++shift) {
        Rng rng = advanced(s.rng, shift);
        Rng replay = rng;
        std::vector<int> want;
        std::vector<double> near(n, 1e300);
        want.push_back(static_cast<int>(n * random(replay.iseed[0], replay.iseed[1], replay.iseed[2])));
        while (static_cast<int>(want.size()) < g) {
            const double c = (s.X(want.back(), 0) - m.mean[0]) / sd[0];
            double total = 0.0;
            for (int i = 0; i < n; ++i) {
                const double z = (s.X(i, 0) - m.mean[0]) / sd[0];
                near[i] = std::min(near[i], (z - c) * (z - c));
                total += near[i];
            }
            const double target = random(replay.iseed[0], replay.iseed[1], replay.iseed[2]) * total;
            double run = 0.0;
            int pick = n - 1;
            for (int i = 0; i < n; ++i) {
                run += near[i];
                if (run > target && near[i] > 0.0) {
                    pick = i;
                    break;
                }
            }
            want.push_back(pick);
        }
        Rng legacy = rng;
        std::vector<double> centres(g), old(g);
        kseed_plus(s, rng, g, centres, m.mean, sd);
        kseed(s, legacy, g, old, m.mean, m.var);
        for (int k = 0; k < g; ++k)
            EXPECT_EQ(centres[k], (s.X(want[k], 0) - m.mean[0]) / sd[0]) << shift << " seed " << k;
        EXPECT_TRUE(same_state(rng, replay)) << shift;
        EXPECT_TRUE(same_state(rng, legacy)) << shift;
        if (centres != old) ++differ;
    }
    EXPECT_GT(differ, 20);  // mostly not the uniform draws of the legacy seeds
}

// The seeds over several blocks of observations on one thread and on four:
// the same centres and the same draws.
TEST(KmeansPlus, SeedsAreTheSameOnAnyThreadCount) {
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back({std::sin(0.37 * i) * (i % 7), std::cos(1.3 * i) + (i % 3), 0.01 * i});
    State s = data_set(rows, 5, 2);
    const Moments m = moments(s);
    const std::vector<double> sd = plus_deviations(3, m.var);
    Rng one = s.rng, four = s.rng;
    std::vector<double> a(5 * 3), b(5 * 3);
    kseed_plus(s, one, 5, a, m.mean, sd, 1);
    kseed_plus(s, four, 5, b, m.mean, sd, 4);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(same_state(one, four));
}

// A constant column (here the second) stops kmeans; kmeans_plus leaves it
// out of the distances and finds the two groups, with the constant as
// every mean and no spread in that column.
TEST(KmeansPlus, ConstantColumnsAreLeftOut) {
    const std::vector<std::vector<double>> rows = {{0.0, 7.0, 0.1}, {0.5, 7.0, -0.2}, {1.0, 7.0, 0.3},
                                                   {0.2, 7.0, 0.0}, {9.0, 7.0, 5.1}, {9.5, 7.0, 4.8},
                                                   {10.0, 7.0, 5.3}, {9.8, 7.0, 5.0}};
    for (int ncov : {1, 2}) {
        State s = data_set(rows, 2, ncov);
        EXPECT_EQ(run(s, 2).ier, 1);
        s = data_set(rows, 2, ncov);
        const Moments m = moments(s);
        Start o{std::vector<double>(6, -1.0), std::vector<double>(12, -1.0), std::vector<double>(2, -1.0),
                std::vector<double>(16, -1.0)};
        const KmeansResult r =
            kmeans_plus(KmeansProblem{s, s.ncov, m.mean, m.var}, s.rng, 2, KmeansStart{o.mu, o.var, o.tp, o.tau});
        write_notes(r.notes);
        o.ier = static_cast<int>(r.status);
        ASSERT_EQ(o.ier, 0);
        EXPECT_EQ(o.tp, std::vector<double>({0.5, 0.5}));
        const int low = o.mu[0] < o.mu[3] ? 0 : 1;
        EXPECT_NEAR(o.mu[low * 3 + 0], 0.425, 1e-12);
        EXPECT_NEAR(o.mu[(1 - low) * 3 + 0], 9.575, 1e-12);
        EXPECT_NEAR(o.mu[(1 - low) * 3 + 2], 5.05, 1e-12);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(o.mu[k * 3 + 1], 7.0);
            for (int j = 0; j < 3; ++j) EXPECT_EQ(o.var[k * 6 + ic(std::min(1, j), std::max(1, j))], 0.0);
            EXPECT_GT(o.var[k * 6 + ic(0, 0)], 0.0);
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(o.tau[i * 2 + (i < 4 ? low : 1 - low)], 1.0) << i;
    }
}

}  // namespace
}  // namespace torva
