#include "start/random_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace torva {
namespace {

constexpr int kSeeds[3] = {1234, 5678, 9012};

// n observations of p variables with irregular values, G component rows.
State data_set(int n, int p, int G, int ncov) {
    State s;
    s.nind = n;
    s.natt = p;
    s.ldx = p;
    s.ncov = ncov;
    allocate_model(s, G);
    s.x.resize(static_cast<std::size_t>(n) * p);
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < p; ++k) {
            s.X(j, k) = std::sin(1.7 * j + 0.9 * k + 0.3) * (k + 2.0) + 0.25 * j;
        }
    }
    s.rng.randok = 1.0;
    for (int i = 0; i < 3; ++i) s.rng.iseed[i] = kSeeds[i];
    return s;
}

// The generator state after `count` further draws from `from`.
Rng advanced(Rng from, long long count) {
    for (long long c = 0; c < count; ++c) random(from.iseed[0], from.iseed[1], from.iseed[2]);
    return from;
}

void expect_same_state(const Rng& a, const Rng& b) {
    EXPECT_EQ(a.iseed[0], b.iseed[0]);
    EXPECT_EQ(a.iseed[1], b.iseed[1]);
    EXPECT_EQ(a.iseed[2], b.iseed[2]);
}

// The pairs (observation, component) the two schemes draw, replayed from a
// copy of the generator.
std::vector<std::pair<int, int>> replay(Rng rng, int n, int g, double psub) {
    std::vector<std::pair<int, int>> pairs;
    if (psub == 100.0) {
        for (int i = 0; i < n; ++i) {
            const double u = random(rng.iseed[0], rng.iseed[1], rng.iseed[2]);
            pairs.emplace_back(i, static_cast<int>(g * u));
        }
    } else {
        const long long m = subsample_draws(n, psub);
        for (long long t = 0; t < m; ++t) {
            const double u1 = random(rng.iseed[0], rng.iseed[1], rng.iseed[2]);
            const double u2 = random(rng.iseed[0], rng.iseed[1], rng.iseed[2]);
            pairs.emplace_back(static_cast<int>(n * u1), static_cast<int>(g * u2));
        }
    }
    return pairs;
}

struct Expected {
    std::vector<double> count, mean, cov;  // cov: g x p x p, divisor n(k)
};

// Two-pass sample moments of the drawn pairs, repeats counted as drawn.
Expected moments(const State& s, int g, const std::vector<std::pair<int, int>>& pairs) {
    const int p = s.natt;
    Expected e{std::vector<double>(g, 0.0), std::vector<double>(g * p, 0.0),
               std::vector<double>(g * p * p, 0.0)};
    for (auto [i, k] : pairs) {
        e.count[k] += 1.0;
        for (int j = 0; j < p; ++j) e.mean[k * p + j] += s.X(i, j);
    }
    for (int k = 0; k < g; ++k)
        for (int j = 0; j < p; ++j) e.mean[k * p + j] /= e.count[k];
    for (auto [i, k] : pairs)
        for (int j = 0; j < p; ++j)
            for (int l = 0; l < p; ++l)
                e.cov[(k * p + j) * p + l] +=
                    (s.X(i, j) - e.mean[k * p + j]) * (s.X(i, l) - e.mean[k * p + l]);
    for (int k = 0; k < g; ++k)
        for (int m = 0; m < p * p; ++m) e.cov[k * p * p + m] /= e.count[k];
    return e;
}

struct Outputs {
    std::vector<double> mu, var, tp, tau;
};

Outputs draw(State& s, int g, double psub) {
    Outputs o{std::vector<double>(g * s.natt, -1.0), std::vector<double>(g * s.pp(), -1.0),
              std::vector<double>(g, -1.0), std::vector<double>(s.nind * g, -1.0)};
    randstd(s, s.ncov, s.rng, g, StartArrays{o.mu, o.var, o.tp, o.tau}, psub);
    return o;
}

TEST(SubsampleDraws, WholeProductsComeOutWhole) {
    struct Case {
        int nind;
        double psub;
        long long draws;
    } cases[] = {
        {90, 70.0, 63},     // double arithmetic gives 62
        {100, 29.0, 29},    // double: 28
        {200, 57.0, 114},   // double: 113
        {200, 100.5, 201},  // double: 200
        {300, 100.5, 301},
        {90, 100.0, 90},
        {10, 5.0, 0},       // below 100 / nind
        {10, 0.0, 0},
        {7, 250.0, 17},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subsample_draws(c.nind, c.psub), c.draws) << c.nind << " x " << c.psub << "%";
    }
}

// Data far from 0: the same draws give the means shifted by the offset and
// the covariances of the data without it, to the digits the shifted values
// keep (their spacing near 1e12 is 2^-13). Raw sums of products near 1e24
// would keep no digit of the covariances.
TEST(RandomStart, MomentsOfDataFarFromZeroAreThoseOfTheData) {
    const int n = 40, p = 3, g = 2;
    for (int ncov : {1, 2}) {
        for (double offset : {1e6, 1e12, -1e12}) {
            SCOPED_TRACE(offset);
            State plain = data_set(n, p, g, ncov);
            State far = data_set(n, p, g, ncov);
            for (int j = 0; j < n; ++j) {
                for (int k = 0; k < p; ++k) {
                    far.X(j, k) += offset;
                    plain.X(j, k) = far.X(j, k) - offset;  // the values the shifted data hold
                }
            }
            const Outputs a = draw(plain, g, 100.0);
            const Outputs b = draw(far, g, 100.0);
            EXPECT_EQ(a.tp, b.tp);
            for (int m = 0; m < g * p; ++m) EXPECT_NEAR(b.mu[m] - offset, a.mu[m], 1e-12 * std::fabs(offset));
            for (std::size_t m = 0; m < a.var.size(); ++m) EXPECT_NEAR(b.var[m], a.var[m], 1e-12);
        }
    }
}

// The provisional means: 0 for data lying around 0 within their range (the
// sums of ordinary data are those of the raw values), a whole multiple of a
// power of two above the range far from 0 (exact deviations), the value of a
// constant column.
TEST(RandomStart, ProvisionalMeans) {
    struct Case {
        std::vector<double> column;
        double origin;
    };
    const Case cases[] = {
        {{-1.5, 0.25, 2.0, 0.7}, 0.0},
        {{-0.5, 1.0, 2.0}, 0.0},          // mean 5/6, within half of 4 (a power of two above 2.5)
        {{3.0, 4.0, 5.0}, 4.0},           // mean 4, a whole multiple of 4 (above the range 2)
        {{6.0, 7.0, 8.0}, 8.0},           // mean 7, nearest multiple of 4
        {{1e12 - 1.0, 1e12, 1e12 + 2.5}, 1e12},
        {{-1e12 - 0.5, -1e12 + 0.5}, -1e12},
        {{0.1, 0.1, 0.1}, 0.1},
    };
    for (const Case& c : cases) {
        State s;
        s.nind = static_cast<int>(c.column.size());
        s.natt = 1;
        s.ldx = 1;
        s.x = c.column;
        std::vector<double> origin(1, -7.0);
        provisional_means(s, origin);
        EXPECT_EQ(origin[0], c.origin) << c.column.front();
    }
}

TEST(RandomStart, FullPartitionGivesEveryObservationOneComponent) {
    const int n = 23, p = 3, g = 3;
    State s = data_set(n, p, g, 2);
    const Rng before = s.rng;
    const Outputs o = draw(s, g, 100.0);

    expect_same_state(s.rng, advanced(before, n));  // one uniform per observation
    const auto pairs = replay(before, n, g, 100.0);
    const Expected e = moments(s, g, pairs);

    double total = 0.0;
    for (int k = 0; k < g; ++k) total += o.tp[k];
    EXPECT_DOUBLE_EQ(total, 1.0);
    for (int j = 0; j < n; ++j) {
        int ones = 0;
        for (int k = 0; k < g; ++k) {
            const double v = o.tau[j * g + k];
            EXPECT_TRUE(v == 0.0 || v == 1.0);
            ones += v == 1.0;
        }
        EXPECT_EQ(ones, 1) << "row " << j;
        EXPECT_EQ(o.tau[j * g + pairs[j].second], 1.0);
    }
    for (int k = 0; k < g; ++k) {
        ASSERT_GT(e.count[k], 0.0) << "seeds give an empty component; choose others";
        EXPECT_EQ(o.tp[k], e.count[k] / n);
        for (int j = 0; j < p; ++j) {
            EXPECT_NEAR(o.mu[k * p + j], e.mean[k * p + j], 1e-12);
            for (int l = 0; l <= j; ++l)
                EXPECT_NEAR(o.var[k * s.pp() + ic(l, j)], e.cov[(k * p + j) * p + l], 1e-10);
        }
    }
}

TEST(RandomStart, SubsampleDrawsObservationAndComponentPerDraw) {
    // 100.5 is not exactly 100: trunc(1.005 n) draws of two uniforms each,
    // more draws than observations.
    const int n = 300, p = 2, g = 4;
    State s = data_set(n, p, g, 2);
    const Rng before = s.rng;
    const Outputs o = draw(s, g, 100.5);

    expect_same_state(s.rng, advanced(before, 2 * 301));
    const auto pairs = replay(before, n, g, 100.5);
    ASSERT_EQ(pairs.size(), 301u);
    const Expected e = moments(s, g, pairs);

    std::vector<double> want_tau(n * g, 0.0);
    for (auto [i, k] : pairs) want_tau[i * g + k] = 1.0;
    EXPECT_EQ(o.tau, want_tau);  // repeated draws into two components: 1.0 in both; undrawn: zeros
    int multi = 0, undrawn = 0;
    for (int j = 0; j < n; ++j) {
        double row = 0.0;
        for (int k = 0; k < g; ++k) row += want_tau[j * g + k];
        multi += row > 1.0;
        undrawn += row == 0.0;
    }
    EXPECT_GT(multi, 0);
    EXPECT_GT(undrawn, 0);

    double total = 0.0;
    for (int k = 0; k < g; ++k) {
        EXPECT_EQ(o.tp[k], e.count[k] / 301.0);  // repeats counted as often as drawn
        total += o.tp[k];
        for (int j = 0; j < p; ++j) {
            EXPECT_NEAR(o.mu[k * p + j], e.mean[k * p + j], 1e-12);
            for (int l = 0; l <= j; ++l)
                EXPECT_NEAR(o.var[k * s.pp() + ic(l, j)], e.cov[(k * p + j) * p + l], 1e-10);
        }
    }
    EXPECT_DOUBLE_EQ(total, 1.0);
}

TEST(RandomStart, EqualCovariancePoolsWithinComponentMatrices) {
    for (double psub : {100.0, 70.0}) {
        SCOPED_TRACE(psub);
        const int n = 90, p = 3, g = 3;
        State s = data_set(n, p, g, 1);
        const Rng before = s.rng;
        const Outputs o = draw(s, g, psub);
        const auto pairs = replay(before, n, g, psub);
        const Expected e = moments(s, g, pairs);
        const double m = static_cast<double>(pairs.size());
        EXPECT_EQ(m, psub == 100.0 ? 90.0 : 63.0);
        for (int k = 1; k < g; ++k) {
            for (std::size_t q = 0; q < s.pp(); ++q)
                EXPECT_EQ(o.var[k * s.pp() + q], o.var[q]) << "component " << k;
        }
        for (int j = 0; j < p; ++j) {
            for (int l = 0; l <= j; ++l) {
                double pooled = 0.0;
                for (int k = 0; k < g; ++k) pooled += e.count[k] * e.cov[(k * p + j) * p + l];
                EXPECT_NEAR(o.var[ic(l, j)], pooled / m, 1e-10);
            }
        }
    }
}

TEST(RandomStart, OneComponentTakesTheWholeSample) {
    const int n = 15, p = 2;
    State s = data_set(n, p, 1, 2);
    const Outputs o = draw(s, 1, 100.0);
    std::vector<std::pair<int, int>> all;
    for (int i = 0; i < n; ++i) all.emplace_back(i, 0);
    const Expected e = moments(s, 1, all);
    EXPECT_EQ(o.tp[0], 1.0);
    EXPECT_EQ(o.tau, std::vector<double>(n, 1.0));
    for (int j = 0; j < p; ++j) {
        EXPECT_NEAR(o.mu[j], e.mean[j], 1e-12);
        for (int l = 0; l <= j; ++l) EXPECT_NEAR(o.var[ic(l, j)], e.cov[j * p + l], 1e-10);
    }
}

TEST(RandomStart, EmptyComponentLeavesThePooledMatrixDefined) {
    // 4 observations over 6 components: some component draws nothing. Its
    // own estimates are 0/0, but the shared matrix pools the drawn ones only.
    const int n = 4, p = 2, g = 6;
    State s = data_set(n, p, g, 1);
    const Rng before = s.rng;
    const Outputs o = draw(s, g, 100.0);
    const Expected e = moments(s, g, replay(before, n, g, 100.0));
    int empty = 0;
    for (int k = 0; k < g; ++k) {
        if (e.count[k] > 0.0) continue;
        ++empty;
        EXPECT_EQ(o.tp[k], 0.0);
        EXPECT_TRUE(std::isnan(o.mu[k * p]));
    }
    ASSERT_GT(empty, 0) << "seeds fill every component; choose others";
    for (int j = 0; j < p; ++j) {
        for (int l = 0; l <= j; ++l) {
            double pooled = 0.0;
            for (int k = 0; k < g; ++k)
                if (e.count[k] > 0.0) pooled += e.count[k] * e.cov[(k * p + j) * p + l];
            for (int k = 0; k < g; ++k) EXPECT_NEAR(o.var[k * s.pp() + ic(l, j)], pooled / n, 1e-12);
        }
    }
}

TEST(RandomStart, NoDrawsLeaveEveryComponentUndefined) {
    // psub below 100 / nind: no draw, nothing consumed, every estimate 0/0.
    for (int ncov : {1, 2}) {
        State s = data_set(10, 2, 2, ncov);
        const Rng before = s.rng;
        const Outputs o = draw(s, 2, 5.0);
        expect_same_state(s.rng, before);
        EXPECT_EQ(o.tau, std::vector<double>(20, 0.0));
        for (double v : o.tp) EXPECT_TRUE(std::isnan(v));
        for (double v : o.mu) EXPECT_TRUE(std::isnan(v));
        for (double v : o.var) EXPECT_TRUE(std::isnan(v));
    }
}

// Subset starts: each component's mean is that of its max(p + 1, 2q + 2)
// distinct members (those tau marks), its matrix their scatter pooled with
// p + 1 observations' worth of the variances over g^(2/p), positive definite;
// the equal-matrix form is the components' average.
TEST(SubsetStart, MeansOfDistinctMembersAndPooledMatrices) {
    const int n = 40, p = 3, g = 3, q = 2;
    const int m = subset_size(p, q);
    EXPECT_EQ(m, 6);
    EXPECT_EQ(subset_size(4, 1), 5);
    State s = data_set(n, p, g, 2);
    const std::size_t pp = s.pp();
    std::vector<double> mu(g * p), var(g * pp), tp(g), tau(n * g, -1.0);
    Rng rng = s.rng;
    subset_start(s, 2, rng, g, q, StartArrays{mu, var, tp, tau});
    // Variances (divisor n) of the variables, shared out among g components.
    std::vector<double> whole(p, 0.0), mean(p, 0.0);
    for (int j = 0; j < p; ++j) {
        for (int i = 0; i < n; ++i) mean[j] += s.X(i, j) / n;
        for (int i = 0; i < n; ++i) whole[j] += (s.X(i, j) - mean[j]) * (s.X(i, j) - mean[j]) / n;
        whole[j] *= std::pow(g, -2.0 / p);
    }
    for (int k = 0; k < g; ++k) {
        EXPECT_EQ(tp[k], 1.0 / g);
        std::vector<int> members;
        for (int i = 0; i < n; ++i)
            if (tau[i * g + k] == 1.0) members.push_back(i);
        ASSERT_EQ(static_cast<int>(members.size()), m) << k;
        std::vector<double> c(p, 0.0);
        for (int i : members)
            for (int j = 0; j < p; ++j) c[j] += s.X(i, j) / m;
        for (int j = 0; j < p; ++j) {
            EXPECT_NEAR(mu[k * p + j], c[j], 1e-12);
            for (int l = 0; l <= j; ++l) {
                double sum = 0.0;
                for (int i : members) sum += (s.X(i, j) - c[j]) * (s.X(i, l) - c[l]);
                if (j == l) sum += (p + 1) * whole[j];
                EXPECT_NEAR(var[k * pp + ic(l, j)], sum / (m + p + 1), 1e-12);
            }
        }
        // Positive definite: Cholesky goes through.
        std::vector<double> a(p * p);
        for (int j = 0; j < p; ++j)
            for (int l = 0; l < p; ++l) a[j * p + l] = var[k * pp + ic(std::min(j, l), std::max(j, l))];
        for (int j = 0; j < p; ++j) {
            for (int l = 0; l < j; ++l) a[j * p + j] -= a[j * p + l] * a[j * p + l];
            ASSERT_GT(a[j * p + j], 0.0);
            a[j * p + j] = std::sqrt(a[j * p + j]);
            for (int r = j + 1; r < p; ++r) {
                for (int l = 0; l < j; ++l) a[r * p + j] -= a[r * p + l] * a[j * p + l];
                a[r * p + j] /= a[j * p + j];
            }
        }
    }
    std::vector<double> mu1(g * p), var1(g * pp), tp1(g), tau1(n * g);
    Rng again = s.rng;
    subset_start(s, 1, again, g, q, StartArrays{mu1, var1, tp1, tau1});
    EXPECT_EQ(mu1, mu);
    EXPECT_EQ(tau1, tau);
    for (std::size_t e = 0; e < pp; ++e)
        for (int k = 0; k < g; ++k)
            EXPECT_NEAR(var1[k * pp + e], (var[e] + var[pp + e] + var[2 * pp + e]) / g, 1e-12);
}

}  // namespace
}  // namespace torva
