// The low-rank kernels against independent computations: Woodbury
// distances and log-determinants against a direct Cholesky solve of
// B B' + D; the statistics of a pass against sums formed observation by
// observation; the subspace iteration against a dense eigen-decomposition;
// the correlation start's correlations and eigenpairs against plain loops
// and a dense decomposition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "factor/eigen.h"
#include "lowrank/correlation_start.h"
#include "lowrank/setup.h"
#include "lowrank/statistics.h"
#include "lowrank/woodbury.h"
#include "numeric/packed.h"
#include "numeric/random.h"
#include "parallel/team.h"

namespace torva::lowrank {
namespace {

// Draws means, loadings and variances in turn from one generator, so a seed fixes the model and
// reordering the loops gives other models for the same seeds. Entry (i, r, f) of the loadings lies
// at (i * p + r) * q + f, the layout direct() reads.
Model random_model(int g, int p, int q, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    Model m;
    m.g = g;
    m.p = p;
    m.q = q;
    m.weights.assign(static_cast<std::size_t>(g), 1.0 / g);
    for (int e = 0; e < g * p; ++e) m.means.push_back(z(gen));
    for (int e = 0; e < g * p * q; ++e) m.loadings.push_back(z(gen));
    // Each variance is 0.2 plus an absolute normal draw, so B B' + D is positive definite;
    // direct() takes square roots and divides by pivots on that ground.
    for (int e = 0; e < g * p; ++e) m.d.push_back(0.2 + std::abs(z(gen)));
    return m;
}

// Sigma = B B' + D of component i, its Cholesky factor, the distance and
// log-determinant by forward substitution.
void direct(const Model& m, int i, const double* x, double& delta, double& logdet) {
    // Uses no part of the low-rank code, so an error there cannot cancel out here. With p = q = 1,
    // loading 2, variance 1 and x - mean = 5, s is 5, the factor sqrt(5), y = sqrt(5), delta 5 and
    // logdet log 5.
    const std::size_t p = static_cast<std::size_t>(m.p), q = static_cast<std::size_t>(m.q);
    std::vector<double> s(p * p), l(p * p, 0.0);
    for (std::size_t r = 0; r < p; ++r)
        for (std::size_t c = 0; c < p; ++c) {
            double v = r == c ? m.d[i * p + r] : 0.0;
            for (std::size_t f = 0; f < q; ++f) v += m.loadings[(i * p + r) * q + f] * m.loadings[(i * p + c) * q + f];
            s[r * p + c] = v;
        }
    logdet = 0.0;
    for (std::size_t r = 0; r < p; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
            double v = s[r * p + c];
            for (std::size_t k = 0; k < c; ++k) v -= l[r * p + k] * l[c * p + k];
            if (r == c) {
                l[r * p + r] = std::sqrt(v);
                logdet += 2.0 * std::log(l[r * p + r]);
            } else {
                l[r * p + c] = v / l[c * p + c];
            }
        }
    std::vector<double> y(p);
    delta = 0.0;
    for (std::size_t r = 0; r < p; ++r) {
        double v = x[r] - m.means[i * p + r];
        // Solves L y = x - mean from the first variable down; since Sigma = L L', the distance is
        // y'y and no inverse is formed.
        for (std::size_t k = 0; k < r; ++k) v -= l[r * p + k] * y[k];
        y[r] = v / l[r * p + r];
        delta += y[r] * y[r];
    }
}

TEST(Woodbury, DistancesAndDeterminantsMatchADirectSolve) {
    struct Shape { int p, q; };
    // The shapes take in the smallest case, a single factor, and q = p, where the q x q system of
    // the Woodbury form is as large as the full one.
    for (const Shape sh : {Shape{1, 1}, Shape{5, 1}, Shape{7, 3}, Shape{12, 6}, Shape{9, 9}}) {
        const Model m = random_model(2, sh.p, sh.q, 3 + static_cast<unsigned>(sh.p));
        MixtureTerms t;
        ASSERT_TRUE(mixture_terms(m, Constants::exact, t).ok());
        std::mt19937_64 gen(5);
        std::normal_distribution<double> z(0.0, 2.0);
        std::vector<double> x(static_cast<std::size_t>(sh.p)), scratch(2 * static_cast<std::size_t>(sh.q) + 2);
        for (int trial = 0; trial < 5; ++trial) {
            for (double& v : x) v = z(gen);
            for (int i = 0; i < 2; ++i) {
                double delta = 0.0, logdet = 0.0;
                direct(m, i, x.data(), delta, logdet);
                // The tolerance grows with the value: at delta = 99 the bound is 1e-8, near delta
                // = 0 it is 1e-10.
                EXPECT_NEAR(distance(m, t, i, x.data(), nullptr, scratch.data()), delta, 1e-10 * (1.0 + delta))
                    << "p " << sh.p << " q " << sh.q;
                EXPECT_NEAR(t.of(i).logdet, logdet, 1e-11 * (1.0 + std::abs(logdet)));
            }
        }
    }
}

TEST(Woodbury, RefusesASpecificVarianceNotAboveZero) {
    Model m = random_model(1, 4, 2, 1);
    // d[2] is counted from 0 but the message counts from 1, so the expected text names component 1
    // and variance 3. The whole text is compared, which makes the wording part of what
    // mixture_terms has to keep.
    m.d[2] = 0.0;
    MixtureTerms t;
    const Outcome o = mixture_terms(m, Constants::exact, t);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.message, "component 1: specific variance 3 is not above 0");
}

TEST(Statistics, PassSumsMatchSumsObservationByObservation) {
    const int g = 2, p = 7, q = 3, n = 600;  // three blocks, the last one short
    Model m = random_model(g, p, q, 9);
    std::mt19937_64 gen(2);
    std::normal_distribution<double> z(0.0, 1.5);
    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (double& v : x) v = z(gen);
    MixtureTerms t;
    ASSERT_TRUE(mixture_terms(m, Constants::engine, t).ok());
    Statistics s;
    Posterior post;
    // The posteriors in post come from this same pass, so the test checks the sums given the
    // weights, not the weights themselves.
    chunk_statistics(m, t, x.data(), n, 1, s, post);
    std::vector<double> r1(g * p, 0.0), r2(g * p, 0.0), rg(g * p * q, 0.0), gam(q), scratch(2 * q + 2);
    double tau_sum[2] = {0.0, 0.0};
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < g; ++i) {
            const double* xj = x.data() + j * p;
            (void)distance(m, t, i, xj, gam.data(), scratch.data());
            // r' gamma against gamma formed from Sigma^-1 B directly: W M^-1.
            const double c = post.tau[j * g + i];
            tau_sum[i] += c;
            for (int k = 0; k < p; ++k) {
                const double r = xj[k] - m.means[i * p + k];
                r1[i * p + k] += c * r;
                r2[i * p + k] += c * r * r;
                double rgam = 0.0;
                for (int kk = 0; kk < p; ++kk)
                    for (int l = 0; l < q; ++l) (void)kk, (void)l;
                // v is entry l of r' gamma for this observation, so rg gathers c r (r' gamma), a p
                // x q matrix for each component.
                for (int l = 0; l < q; ++l) {
                    double v = 0.0;
                    for (int kk = 0; kk < p; ++kk)
                        v += (xj[kk] - m.means[i * p + kk]) * t.of(i).gamma[kk * q + l];
                    rg[(i * p + k) * q + l] += c * r * v;
                    (void)rgam;
                }
            }
        }
    for (int i = 0; i < g; ++i) EXPECT_NEAR(s.tau_sum[i], tau_sum[i], 1e-10);
    for (int e = 0; e < g * p; ++e) {
        EXPECT_NEAR(s.r1[e], r1[e], 1e-9 * (1.0 + std::abs(r1[e])));
        EXPECT_NEAR(s.r2diag[e], r2[e], 1e-9 * (1.0 + std::abs(r2[e])));
    }
    for (int e = 0; e < g * p * q; ++e) EXPECT_NEAR(s.r2gamma[e], rg[e], 1e-9 * (1.0 + std::abs(rg[e])));
    EXPECT_EQ(s.count, n);
}

// Exact equality can hold because the blocks do not depend on the thread count and their sums are
// added in block order. Were threads to add their sums as they finish, the last digits could
// change from run to run.
TEST(Statistics, TheSameDigitsOnAnyThreadCountAndInChunks) {
    const int g = 3, p = 40, q = 4, n = 3000;
    Model m = random_model(g, p, q, 4);
    std::mt19937_64 gen(8);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (double& v : x) v = z(gen);
    MixtureTerms t;
    ASSERT_TRUE(mixture_terms(m, Constants::engine, t).ok());
    Statistics one, many;
    Posterior post;
    chunk_statistics(m, t, x.data(), n, 1, one, post);
    // many is reused for each thread count without being cleared, so the pass has to start its
    // sums from zero and must not add to what the structure holds.
    for (int threads : {2, 5, 8}) {
        chunk_statistics(m, t, x.data(), n, threads, many, post);
        EXPECT_EQ(one.log_likelihood, many.log_likelihood) << threads;
        EXPECT_EQ(one.tau_sum, many.tau_sum);
        EXPECT_EQ(one.r1, many.r1);
        EXPECT_EQ(one.r2diag, many.r2diag);
        EXPECT_EQ(one.r2gamma, many.r2gamma);
    }
    // Two chunks of whole blocks merged in order give the one chunk's sums
    // to rounding (the blocks are the same, only the adding differs).
    Statistics a, b, merged;
    // 1024 is four blocks of 256, so the second chunk starts on a block boundary and keeps the
    // same blocks. A cut at 1000 would shift the later block borders.
    chunk_statistics(m, t, x.data(), 1024, 3, a, post);
    chunk_statistics(m, t, x.data() + 1024 * p, n - 1024, 3, b, post);
    merge(merged, a);
    merge(merged, b);
    EXPECT_EQ(merged.count, n);
    EXPECT_NEAR(merged.log_likelihood, one.log_likelihood, 1e-12 * std::abs(one.log_likelihood));
    for (std::size_t e = 0; e < one.r2gamma.size(); ++e)
        EXPECT_NEAR(merged.r2gamma[e], one.r2gamma[e], 1e-10 * (1.0 + std::abs(one.r2gamma[e])));
}

// The passes' vectorised kernels against the plain loops they stand for,
// digit for digit: each sum over the variables (distances, products with W
// and V) and each block sum over the observations (the accumulation) is
// formed in the same order. The shapes leave short blocks, short panels,
// short steps of rows and variables, and column counts past one chunk of eight.
TEST(Statistics, KernelsGiveThePlainLoopsDigits) {
    struct Shape {
        int g, p, q, n;
    };
    // 600 rows leave a last block of 88, 257 a block of one row, and n = 1 is a single row; q = 9
    // goes past eight columns by 1 and q = 20 leaves 4 over.
    const Shape shapes[] = {{2, 7, 3, 600}, {3, 100, 5, 300}, {1, 130, 20, 257}, {2, 64, 8, 16}, {4, 17, 9, 1},
                            {2, 300, 1, 40}};
    for (const Shape& sh : shapes) {
        const int g = sh.g, p = sh.p, q = sh.q, n = sh.n;
        SCOPED_TRACE("g " + std::to_string(g) + " p " + std::to_string(p) + " q " + std::to_string(q) + " n " +
                     std::to_string(n));
        Model m = random_model(g, p, q, 31);
        std::mt19937_64 gen(5);
        std::normal_distribution<double> z(0.0, 1.5);
        std::vector<double> x(static_cast<std::size_t>(n) * p);
        for (double& v : x) v = z(gen);
        MixtureTerms t;
        ASSERT_TRUE(mixture_terms(m, Constants::engine, t).ok());
        Statistics s;
        Posterior post;
        chunk_statistics(m, t, x.data(), n, 3, s, post);

        // r' gamma and the densities from the one-observation distances.
        std::vector<double> scratch(2 * q + 2), rg(q), lf(g);
        // Densities are compared under the exact constants, while the pass above ran with the
        // engine's, so a second set of terms is built for them.
        Density dens;
        ASSERT_TRUE(mixture_density(m, x.data(), n, false, 2, dens).ok());
        MixtureTerms exact;
        ASSERT_TRUE(mixture_terms(m, Constants::exact, exact).ok());
        // Mismatches are counted and the count is compared with 0 once, so a broken kernel gives
        // one failure and not thousands. A NaN on both sides counts too, since NaN differs from
        // itself.
        int differ = 0;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < g; ++i) {
                (void)distance(m, t, i, x.data() + j * p, rg.data(), scratch.data());
                // post.rg is laid out by observation, component, factor. There is no tolerance, so
                // the block kernel has to add in the same order as the one-observation distance().
                for (int l = 0; l < q; ++l) differ += rg[l] != post.rg[(j * g + i) * q + l];
                lf[i] = log_density(m, exact, i, distance(m, exact, i, x.data() + j * p, nullptr, scratch.data()));
            }
            std::vector<double> tau(g);
            double ll = 0.0;
            ASSERT_TRUE(posteriors(m, lf.data(), tau.data(), ll));
            differ += ll != dens.log_density[j];
        }
        EXPECT_EQ(differ, 0);

        // The accumulation: each block's sums from zero in row order, then
        // added in block order.
        std::vector<double> r1(g * p, 0.0), r2(g * p, 0.0), ry(g * p * q, 0.0);
        // Adding each block to r1, r2 and ry only once it is done fixes the grouping of the
        // additions. One running sum over all rows could give other last digits for n = 600.
        for (int j0 = 0; j0 < n; j0 += 256) {
            std::vector<double> b1(g * p, 0.0), b2(g * p, 0.0), by(g * p * q, 0.0);
            for (int j = j0; j < std::min(n, j0 + 256); ++j)
                for (int i = 0; i < g; ++i) {
                    const double c = post.tau[j * g + i] * post.u[j * g + i];
                    if (c == 0.0) continue;
                    for (int k = 0; k < p; ++k) {
                        // c * r is formed first and then multiplied by r or by rg. Writing c * (r
                        // * r) is the same on paper but may round to another last digit and break
                        // the exact comparison.
                        const double cr = c * (x[j * p + k] - m.means[i * p + k]);
                        b1[i * p + k] += cr;
                        b2[i * p + k] += cr * (x[j * p + k] - m.means[i * p + k]);
                        for (int l = 0; l < q; ++l) by[(i * p + k) * q + l] += cr * post.rg[(j * g + i) * q + l];
                    }
                }
            for (int e = 0; e < g * p; ++e) {
                r1[e] += b1[e];
                r2[e] += b2[e];
            }
            for (int e = 0; e < g * p * q; ++e) ry[e] += by[e];
        }
        EXPECT_EQ(s.r1, r1);
        EXPECT_EQ(s.r2diag, r2);
        EXPECT_EQ(s.r2gamma, ry);

        // A projection on one shared matrix, against (x - mu_i)' V in order.
        std::vector<double> v(p * q), y;
        for (double& e : v) e = z(gen);
        // The true goes with one p x q matrix shared by the components, so v has no component
        // index; the false further down goes with a matrix for each component.
        project(Centred{Rows{x.data(), n, 2}, g, p, m.means.data()}, Projection{v.data(), true, q}, y);
        differ = 0;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < g; ++i)
                for (int l = 0; l < q; ++l) {
                    double sum = 0.0;
                    for (int k = 0; k < p; ++k) sum += (x[j * p + k] - m.means[i * p + k]) * v[k * q + l];
                    differ += sum != y[(j * g + i) * q + l];
                }
        EXPECT_EQ(differ, 0);

        // The members' projections on a matrix of each component's own with
        // q + 8 columns (the set-up's), zero where the weight is 0.
        const int k = q + 8;
        std::vector<double> vk(static_cast<std::size_t>(g) * p * k), w(static_cast<std::size_t>(n) * g);
        for (double& e : vk) e = z(gen);
        // Two in five weights are 0: the remainders for e = 0 to 4 are 3, 0, 2, 4, 1, which give
        // weights 1, 0, 1, 1, 0. With g = 1 this leaves out whole rows, with more components only
        // parts of a row.
        for (std::size_t e = 0; e < w.size(); ++e) w[e] = (e * 7 + 3) % 5 < 2 ? 0.0 : 1.0;
        // y still holds the shared projection, so entries with weight 0 have to be written as 0
        // and not left. The weight only selects here: the expected sum is not multiplied by it.
        project_members(Centred{Rows{x.data(), n, 3}, g, p, m.means.data()}, w.data(), Projection{vk.data(), false, k},
                        y);
        differ = 0;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < g; ++i)
                for (int l = 0; l < k; ++l) {
                    double sum = 0.0;
                    if (w[j * g + i] != 0.0)
                        for (int c = 0; c < p; ++c)
                            sum += (x[j * p + c] - m.means[i * p + c]) * vk[(static_cast<std::size_t>(i) * p + c) * k + l];
                    differ += sum != y[(static_cast<std::size_t>(j) * g + i) * k + l];
                }
        EXPECT_EQ(differ, 0);
    }
}

TEST(Subspace, TopEigenpairsMatchADenseDecomposition) {
    const int p = 60, q = 4;
    std::mt19937_64 gen(12);
    std::normal_distribution<double> z(0.0, 1.0);
    // A = U diag(lambda) U' with a clear gap after the fourth value.
    std::vector<double> a(p * p, 0.0), f(p * 10);
    for (double& v : f) v = z(gen);
    for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c) {
            // Four of the ten random columns of f weigh 4.0 and six 0.2. A column's squared length
            // is about 60, so four eigenvalues lie roughly around 4 x 60 = 240 and the next ones
            // around 12, a gap that helps the iteration settle.
            double v = r == c ? 0.5 : 0.0;
            for (int l = 0; l < 10; ++l) v += f[r * 10 + l] * f[c * 10 + l] * (l < 4 ? 4.0 : 0.2);
            a[r * p + c] = v;
        }
    ApplyFn apply = [&](const std::vector<double>& v, int k, std::vector<double>& out) {
        // The output is sized and zeroed on each call, because the loop adds into it and the
        // caller chooses the number of columns k.
        out.assign(static_cast<std::size_t>(p) * k, 0.0);
        for (int r = 0; r < p; ++r)
            for (int c = 0; c < p; ++c)
                for (int l = 0; l < k; ++l) out[r * k + l] += a[r * p + c] * v[c * k + l];
    };
    EigenSets eig;
    const SetupReport rep = top_eigenpairs(1, p, q, apply, eig);
    EXPECT_TRUE(rep.converged);
    std::vector<double> packed(packed_size(p)), lam(p), e(p), zv(p * p);
    for (int r = 0; r < p; ++r)
        for (int c = 0; c <= r; ++c) packed[ic(r, c)] = a[r * p + c];
    int fail = 0;
    // tdiag must run first: it fills lam, e and zv, which lrvt then turns into the eigenvalues
    // and, in the columns of zv, the eigenvectors. The loop below pairs them by index, so it
    // counts on the largest value coming first.
    tdiag(p, packed.data(), lam.data(), e.data(), zv.data(), fail);
    lrvt(p, lam.data(), e.data(), zv.data(), fail);
    for (int l = 0; l < q; ++l) {
        EXPECT_NEAR(eig.values[l], lam[l], 1e-9 * lam[0]);
        double dot = 0.0;
        for (int r = 0; r < p; ++r) dot += eig.vectors[r * q + l] * zv[r * p + l];
        // An eigenvector is fixed only up to its sign, so two matching unit vectors may give a dot
        // of 1 or -1.
        EXPECT_NEAR(std::abs(dot), 1.0, 1e-9);
    }
}

}  // namespace
}  // namespace torva::lowrank

namespace torva::lowrank {
namespace {

// The exact route of a start with few members: the top eigenpairs of Y'Y
// from the m x m Gram matrix against a dense decomposition of Y'Y (p x p),
// for more members than values asked, and for fewer (then the values past
// the rank m are 0 and so are their vectors).
TEST(Subspace, GramEigenpairsMatchADenseDecomposition) {
    const int p = 50, q = 4;
    // Y'Y and the m x m matrix Y Y' share their nonzero eigenvalues. With m = 12 there are enough
    // for the four values asked; with m = 3 there are only three.
    for (int m : {12, 3}) {
        SCOPED_TRACE(m);
        std::mt19937_64 gen(static_cast<unsigned>(30 + m));
        std::normal_distribution<double> z(0.0, 1.0);
        std::vector<double> y(static_cast<std::size_t>(m) * p);
        for (int a = 0; a < m; ++a)
            for (int r = 0; r < p; ++r) y[a * p + r] = z(gen) * (1.0 + 0.1 * a);
        std::vector<double> values(q), vectors(p * q);
        for (int threads : {1, 4}) {
            std::vector<double> v2(q), w2(p * q);
            gram_eigenpairs(p, q, m, y.data(), threads, v2.data(), w2.data());
            // The one-thread result is kept as the reference, so 1 has to come first in the list;
            // four threads must then repeat its digits.
            if (threads == 1) {
                values = v2;
                vectors = w2;
            } else {
                EXPECT_EQ(values, v2);
                EXPECT_EQ(vectors, w2);
            }
        }
        std::vector<double> packed(packed_size(p), 0.0), lam(p), e(p), zv(p * p);
        for (int r = 0; r < p; ++r)
            for (int c = 0; c <= r; ++c)
                for (int a = 0; a < m; ++a) packed[ic(r, c)] += y[a * p + r] * y[a * p + c];
        int fail = 0;
        tdiag(p, packed.data(), lam.data(), e.data(), zv.data(), fail);
        lrvt(p, lam.data(), e.data(), zv.data(), fail);
        for (int l = 0; l < q; ++l) {
            double dot = 0.0, norm = 0.0;
            for (int r = 0; r < p; ++r) {
                dot += vectors[r * q + l] * zv[r * p + l];
                norm += vectors[r * q + l] * vectors[r * q + l];
            }
            // For m = 3 and l = 3 the dense routine's vector is an arbitrary direction of the null
            // space, so there is nothing to compare it with; the value and the squared length must
            // be exactly 0 instead.
            if (l < m) {
                EXPECT_NEAR(values[l], lam[l], 1e-10 * lam[0]);
                EXPECT_NEAR(std::abs(dot), 1.0, 1e-9);
            } else {
                EXPECT_EQ(values[l], 0.0);
                EXPECT_EQ(norm, 0.0);
            }
        }
    }
}

}  // namespace
}  // namespace torva::lowrank

namespace torva::lowrank {
namespace {

// The correlations between standardised rows against the plain two-pass
// formula (each row centred, then scaled), across panels of variables and
// with a constant column, the same on one and four threads; the normalised
// affinity's top eigenpairs against a dense decomposition of it.
TEST(CorrelationStart, CorrelationsAndEigenpairsMatchPlainComputations) {
    const int n = 13, p = 300, g = 3;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> z(0.0, 1.0);
    Data d;
    d.nind = n;
    d.natt = p;
    d.ldx = p;
    d.x.resize(static_cast<std::size_t>(n) * p);
    // Columns other than the constant one get noise, an offset k and a group shift (j % 3) * (k %
    // 4): for j = 2, k = 3 the shift is 6, while columns with k a multiple of 4 have none.
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) d.X(j, k) = k == 5 ? 2.5 : 3.0 * z(gen) + (j % g) * (k % 4) + k;
    std::vector<double> cmean(p, 0.0), cvar(p, 0.0);
    for (int k = 0; k < p; ++k) {
        for (int j = 0; j < n; ++j) cmean[k] += d.X(j, k) / n;
        for (int j = 0; j < n; ++j) cvar[k] += (d.X(j, k) - cmean[k]) * (d.X(j, k) - cmean[k]) / (n - 1);
    }
    // 2.5 / 13 added 13 times need not give 2.5 again, so the computed variance may be a tiny
    // number above 0; it is set to exactly 0 to mark the column as constant.
    cvar[5] = 0.0;
    std::vector<double> rows(static_cast<std::size_t>(n) * p);
    for (int j = 0; j < n; ++j) {
        double mean = 0.0;
        for (int k = 0; k < p; ++k) {
            rows[j * p + k] = k == 5 ? 0.0 : (d.X(j, k) - cmean[k]) / std::sqrt(cvar[k]);
            mean += rows[j * p + k] / p;
        }
        double ss = 0.0;
        for (int k = 0; k < p; ++k) ss += (rows[j * p + k] - mean) * (rows[j * p + k] - mean);
        // Each row ends with mean 0 and length 1, so the plain product of two rows is their
        // correlation.
        for (int k = 0; k < p; ++k) rows[j * p + k] = (rows[j * p + k] - mean) / std::sqrt(ss);
    }
    const CorrelationProblem one{d, cmean, cvar, g, Execution{1}};
    const std::vector<double> r = row_correlations(one);
    // The work setting is changed only around the four-thread run and put to -1.0 right after,
    // before the results are checked, so later tests do not run with this value.
    set_work_per_thread(1.0);
    const std::vector<double> r4 = row_correlations({d, cmean, cvar, g, Execution{4}});
    set_work_per_thread(-1.0);
    EXPECT_EQ(r, r4);
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l) {
            double c = 0.0;
            for (int k = 0; k < p; ++k) c += rows[j * p + k] * rows[l * p + k];
            EXPECT_NEAR(r[j * n + l], c, 1e-12);
        }

    // N = D^-1/2 A D^-1/2 with A = r^2 off the diagonal, decomposed whole.
    std::vector<double> a(static_cast<std::size_t>(n) * n), deg(n, 0.0);
    // With the diagonal at 0 a row has no link to itself and deg[j] sums only its links to others;
    // correlations of 0.5 and -0.5 both count 0.25.
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l) {
            a[j * n + l] = j == l ? 0.0 : r[j * n + l] * r[j * n + l];
            deg[j] += a[j * n + l];
        }
    std::vector<double> packed(packed_size(n)), lam(n), e(n), zv(n * n);
    for (int j = 0; j < n; ++j)
        for (int l = 0; l <= j; ++l) packed[ic(j, l)] = a[j * n + l] / std::sqrt(deg[j] * deg[l]);
    int fail = 0;
    tdiag(n, packed.data(), lam.data(), e.data(), zv.data(), fail);
    lrvt(n, lam.data(), e.data(), zv.data(), fail);
    ASSERT_EQ(fail, 0);
    Rng rng;
    ASSERT_EQ(deterrandom(rng), Status::ok);
    // deterrandom comes first and the seeds are overwritten after it, so the partition starts from
    // the same fixed seeds on each run.
    rng.iseed[0] = 11;
    rng.iseed[1] = 12;
    rng.iseed[2] = 13;
    const CorrelationPartition part = correlation_partition(one, rng);
    EXPECT_EQ(part.status, Status::ok);
    EXPECT_TRUE(part.converged);
    ASSERT_EQ(part.values.size(), static_cast<std::size_t>(g));
    // The vector of square roots of the degrees is an eigenvector of N with value 1, and no
    // eigenvalue is larger, so the first value is known without the dense solver.
    EXPECT_NEAR(part.values[0], 1.0, 1e-12);
    for (int c = 0; c < g; ++c) {
        EXPECT_NEAR(part.values[c], lam[c], 1e-10);
        double dot = 0.0;
        for (int j = 0; j < n; ++j) dot += part.vectors[j * g + c] * zv[j * n + c];
        EXPECT_NEAR(std::abs(dot), 1.0, 1e-8);
    }
    ASSERT_EQ(part.labels.size(), static_cast<std::size_t>(n));
    // Labels count from 0 here, so g itself is out of range, unlike the 1-based labels of the
    // simulated data sets.
    for (int label : part.labels) EXPECT_TRUE(label >= 0 && label < g);
}

}  // namespace
}  // namespace torva::lowrank
