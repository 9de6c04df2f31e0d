#include "engine/tfree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace torva {
namespace {

TEST(Digama, ValuesAndFault) {
    struct Case {
        double y;
        double psi;
        double tol;
    };
    const Case cases[] = {
        {1.0, -0.5772156649015329, 1e-7},
        {0.5, -1.9635100260214235, 1e-7},
        {10.0, 2.251752589066721, 1e-7},
        // small-argument branch: -gamma (single precision) - 1/y exactly
        {1e-6, -0.5772156715393066 - 1e6, 0.0},
    };
    for (const Case& c : cases) {
        int ifault = -1;
        EXPECT_NEAR(digama(c.y, ifault), c.psi, c.tol) << c.y;
        EXPECT_EQ(ifault, 0) << c.y;
    }
    for (double y : {0.0, -2.5}) {
        int ifault = 0;
        EXPECT_EQ(digama(y, ifault), 0.0);
        EXPECT_EQ(ifault, 1);
    }
}

// The nu equation written out from its definition, for an independent root.
double nu_equation(double nu, double nu_old, int p, const std::vector<double>& tau,
                   const std::vector<double>& u, int stride, int i, int n) {
    int ia = 0;
    int ib = 0;
    const double c = nu_old + p;
    double f = 0.0;
    for (int j = 0; j < n; ++j) {
        const double uj = u[j * stride + i];
        f += tau[j * stride + i] * (std::log(nu / 2) - digama(nu / 2, ia) + 1 + std::log(uj) - uj +
                                    digama(c / 2, ib) - std::log(c / 2));
    }
    return f;
}

template <class F>
double bisect(F f, double lo, double hi) {
    EXPECT_GT(f(lo), 0.0);
    EXPECT_LT(f(hi), 0.0);
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        (f(mid) > 0.0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

struct TfreeFixture : ::testing::Test {
    static constexpr int n = 8;
    static constexpr int p = 2;
    const std::vector<double> uw = {1.3, 0.4, 1.1, 0.9, 0.2, 1.2, 1.0, 0.7};
    State s;
    std::vector<double> tau;  // n x g

    void setup(int G, int g, int irobust, std::vector<double> nu) {
        s.nind = n;
        s.natt = p;
        allocate_model(s, G);
        s.irobust = irobust;
        for (int i = 0; i < G; ++i) s.xuu[i] = nu[i];
        tau.assign(n * g, 0.0);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < g; ++i) {
                s.u[j * G + i] = uw[j] * (1.0 + 0.25 * i);
                tau[j * g + i] = (j + i) % 3 == 0 ? 0.8 : 0.2;
            }
        }
    }
};

TEST_F(TfreeFixture, PerComponentRootsMatchBisection) {
    for (int irobust : {2, 4}) {
        const int G = 3;
        const int g = 2;
        // starting values within a factor of two of the roots, where the first
        // full Newton step stays positive
        setup(G, g, irobust, {5.0, 8.0, 77.0});
        const std::vector<double> u = s.u;
        std::vector<double> tauG(n * G, 0.0);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < g; ++i) tauG[j * G + i] = tau[j * g + i];

        tfree(s, n, p, g, tau);

        EXPECT_EQ(s.tfree.tnind, n);
        EXPECT_EQ(s.tfree.tnatt, p);
        EXPECT_EQ(s.tfree.ngtemp, g);
        EXPECT_EQ(s.tfree.xuuold[0], 5.0);
        EXPECT_EQ(s.tfree.xuuold[1], 8.0);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < g; ++i) {
                EXPECT_EQ(s.tfree.wtemp[j * G + i], tau[j * g + i]);
                EXPECT_EQ(s.tfree.utemp[j * G + i], u[j * G + i]);
            }
        }
        const double olds[] = {5.0, 8.0};
        for (int i = 0; i < g; ++i) {
            const double root = bisect(
                [&](double nu) { return nu_equation(nu, olds[i], p, tauG, u, G, i, n); }, 1e-3, 1e4);
            EXPECT_NEAR(s.xuu[i], root, 1e-8 * root) << "irobust " << irobust << " component " << i;
        }
        EXPECT_EQ(s.xuu[2], 77.0) << "rows beyond g untouched";
    }
}

TEST_F(TfreeFixture, CommonNuIsOneRootCopiedToEveryComponent) {
    const int g = 3;
    setup(g, g, 3, {4.0, 9.0, 20.0});
    const std::vector<double> u = s.u;
    tfree(s, n, p, g, tau);

    EXPECT_EQ(s.xuu[0], s.xuu[1]);
    EXPECT_EQ(s.xuu[0], s.xuu[2]);
    // the pooled equation, with the old nu of component 0 for all components
    const double root = bisect(
        [&](double nu) {
            double f = 0.0;
            for (int i = 0; i < g; ++i) f += nu_equation(nu, 4.0, p, tau, u, g, i, n);
            return f;
        },
        1e-3, 1e4);
    EXPECT_NEAR(s.xuu[0], root, 1e-8 * root);
}

// Starting values far from the roots, and one far-off component beside a
// near one: the solver's steps can reach nu <= 0, which the equations move to
// the clamp and answer with 0 there. Whatever the start, every component
// ends at the root of its own equation, as under the common nu.
TEST_F(TfreeFixture, EveryStartEndsAtTheRoot) {
    const int G = 2;
    const int g = 2;
    const std::vector<std::vector<double>> starts = {
        {40.0, 8.0}, {200.0, 300.0}, {0.05, 3.0}, {5.0, 1000.0}, {1e-5, 1e-5}};
    for (int irobust : {2, 3}) {
        for (const auto& start : starts) {
            setup(G, g, irobust, start);
            const std::vector<double> u = s.u;
            tfree(s, n, p, g, tau);
            for (int i = 0; i < g; ++i) {
                const double root =
                    irobust == 3 ? bisect(
                                       [&](double nu) {
                                           double f = 0.0;
                                           for (int c = 0; c < g; ++c)
                                               f += nu_equation(nu, start[0], p, tau, u, g, c, n);
                                           return f;
                                       },
                                       1e-3, 1e4)
                                 : bisect([&](double nu) { return nu_equation(nu, start[i], p, tau, u, G, i, n); },
                                          1e-3, 1e4);
                EXPECT_NEAR(s.xuu[i], root, 1e-8 * root)
                    << "irobust " << irobust << " start " << start[0] << ", " << start[1] << " component " << i;
            }
        }
    }
}

TEST_F(TfreeFixture, UnitWeightsWithLargeOldNuGiveLargeNu) {
    setup(1, 1, 2, {1000.0});
    std::fill(s.u.begin(), s.u.end(), 1.0);
    std::fill(tau.begin(), tau.end(), 1.0);
    tfree(s, n, p, 1, tau);
    EXPECT_GT(s.xuu[0], 300.0);
}

TEST(Teq, TrialPointAtOrBelowFloorIsClampedInPlace) {
    TfreeWork w;
    w.tnind = 2;
    w.tnatt = 1;
    w.ngtemp = 2;
    w.wtemp = {1.0, 1.0, 1.0, 1.0};
    w.utemp = {0.5, 1.5, 0.8, 1.2};
    w.xuuold = {4.0, 4.0};
    const double floor = static_cast<double>(1e-5f);

    double x[2] = {6.0, -3.0};
    double f[2] = {7.0, 7.0};
    EXPECT_EQ(teq(&w, 2, x, f, 1), 1);
    EXPECT_EQ(x[0], 6.0);
    EXPECT_EQ(x[1], floor);
    EXPECT_NE(f[0], 0.0);
    EXPECT_EQ(f[1], 0.0);

    double x0[1] = {floor};
    double f0[1] = {7.0};
    EXPECT_EQ(teq0(&w, 1, x0, f0, 2), 1);
    EXPECT_EQ(x0[0], floor);
    EXPECT_EQ(f0[0], 0.0);

    // above the floor: evaluated, status 0
    double x1[2] = {6.0, 3.0};
    EXPECT_EQ(teq(&w, 2, x1, f, 1), 0);
    EXPECT_NE(f[1], 0.0);
}

// The solver's work area in 64 bits; its int interface (which forms
// m(3m+13) itself) takes at most 26752 equations.
TEST(SolverWork, SizesAndTheSolversLimit) {
    struct Case {
        std::int64_t m;
        std::int64_t size;
        bool takes;
    };
    const Case cases[] = {
        {1, 8, true},
        {3, 33, true},
        {26752, 1073678144, true},
        {26753, 1073758408, false},
        {2000000000, 0, false},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(solver_takes(c.m), c.takes) << c.m;
        if (c.size != 0) {
            EXPECT_EQ(solver_work_size(c.m), c.size) << c.m;
        }
    }
    EXPECT_EQ(nu_equations(3, 26754), 1);
    EXPECT_EQ(nu_equations(2, 26754), 26754);
}

// Estimated degrees of freedom of more components than the solver can take:
// the model storage is refused before any of it is made; a common nu is one
// equation whatever the number of components.
TEST(SolverWork, ModelStorageRefusedBeyondTheSolver) {
    for (int irobust : {2, 4}) {
        State s;
        s.nind = 2;
        s.natt = 1;
        s.irobust = irobust;
        EXPECT_THROW(allocate_model(s, 26753), std::bad_alloc) << irobust;
        EXPECT_TRUE(s.t.empty()) << irobust;
    }
    State s;
    s.nind = 2;
    s.natt = 1;
    s.irobust = 3;
    allocate_model(s, 26753);
    EXPECT_EQ(s.tfree.wa.size(), 8u);
    EXPECT_EQ(s.tfree.fvec.size(), 1u);
}

}  // namespace
}  // namespace torva
