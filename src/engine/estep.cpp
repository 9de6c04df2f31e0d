#include "engine/estep.h"

#include <cmath>
#include <cstddef>

#include "textio/units.h"

namespace torva {
namespace {

// Single-precision constants of the arithmetic, widened to double.
const double kPi = static_cast<double>(3.14159265f);    // 3.1415927410125732
const double kPropFloor = static_cast<double>(5e-41f);  // 4.99997305055738e-41
constexpr double kNuCap = 300.0;

// Observations are taken kBlock at a time so that the distance sums of
// several observations run side by side; each sum keeps its own order.
constexpr int kBlock = 4;

// Squared Mahalanobis distances d' S d of kBlock deviation vectors from a
// packed symmetric S; dt holds them interleaved, dt[k * kBlock + a]. For
// each vector the terms are added in row order, every off-diagonal term once
// with the factor 2 on d_k: S(k,l) (2 d_k) d_l for l < k, then S(k,k) d_k d_k.
inline void mahal_block(const double* S, const double* dt, int p, double* out) {
    double sum[kBlock] = {};
    const double* row = S;
    for (int k = 0; k < p; ++k) {
        const double* dk = dt + static_cast<std::size_t>(k) * kBlock;
        double dk2[kBlock];
        for (int a = 0; a < kBlock; ++a) dk2[a] = 2.0 * dk[a];
        for (int l = 0; l < k; ++l) {
            const double srl = row[l];
            const double* dl = dt + static_cast<std::size_t>(l) * kBlock;
            for (int a = 0; a < kBlock; ++a) sum[a] += srl * dk2[a] * dl[a];
        }
        const double skk = row[k];
        for (int a = 0; a < kBlock; ++a) sum[a] += skk * dk[a] * dk[a];
        row += k + 1;
    }
    for (int a = 0; a < kBlock; ++a) out[a] = sum[a];
}

// Observation j's posterior probabilities from its log densities w[0..g-1]
// (overwritten) and the log-likelihood contribution; lt[i] = log t(i).
// Components whose proportion does not exceed the floor stay out of the
// maximum and the sum; only those strictly below it get tau 0.
inline void posterior(const State& s, int g, const double* lt, double* w, double* tauj,
                      double& loglik, int& ier) {
    const double* t = s.t.data();
    bool have = false;
    double m = 0.0;
    for (int i = 0; i < g; ++i) {
        w[i] = lt[i] + w[i];
        if (t[i] > kPropFloor) {
            if (!have) {
                m = w[i];
                have = true;
            } else if (w[i] > m) {
                m = w[i];
            }
        }
    }
    double sum = 0.0;
    for (int i = 0; i < g; ++i) {
        if (t[i] < kPropFloor) continue;
        w[i] = std::exp(w[i] - m);
        if (t[i] > kPropFloor) sum += w[i];
    }
    if (sum == 0.0) {
        for (int i = 0; i < g; ++i) tauj[i] = 0.0;
        ier = -111;
        return;
    }
    for (int i = 0; i < g; ++i) tauj[i] = t[i] < kPropFloor ? 0.0 : w[i] / sum;
    loglik += std::log(sum) + m;
}

// log t(i) of every component, once per E-step.
inline void log_proportions(const State& s, int g, double* lt) {
    for (int i = 0; i < g; ++i) lt[i] = std::log(s.t[i]);
}

// Deviations of observations j0..j0+nb-1 from the mean of component i,
// interleaved into dt (unused lanes are 0).
inline void deviations(const State& s, int j0, int nb, int i, double* dt) {
    const int p = s.natt;
    const double* mu = s.xmu.data() + static_cast<std::size_t>(i) * p;
    for (int a = 0; a < kBlock; ++a) {
        if (a < nb) {
            const double* xj = s.row(j0 + a);
            for (int k = 0; k < p; ++k)
                dt[static_cast<std::size_t>(k) * kBlock + a] = xj[k] - mu[k];
        } else {
            for (int k = 0; k < p; ++k) dt[static_cast<std::size_t>(k) * kBlock + a] = 0.0;
        }
    }
}

// Packed inverse covariance used for component i: the shared row 0 under
// equal covariance matrices, row i otherwise.
inline const double* inverse_row(const State& s, std::span<const double> xvinv, int i) {
    const std::size_t r = s.ncov == 1 ? 0 : static_cast<std::size_t>(i);
    return xvinv.data() + r * s.pp();
}

}  // namespace

void EstepWork::size(int g, int p) {
    w.assign(static_cast<std::size_t>(g) * kBlock, 0.0);
    d.assign(static_cast<std::size_t>(p) * kBlock, 0.0);
    c.assign(static_cast<std::size_t>(g), 0.0);
    lt.assign(static_cast<std::size_t>(g), 0.0);
}

void estep(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier,
           EstepWork& work) {
    for (int i = 0; i < g; ++i) {
        if (std::exp(xlogdet[i]) == 0.0) {
            ier = 2;
            return;
        }
    }
    if (s.irobust == 0)
        estep_normal(s, g, xvinv, xlogdet, tau, loglik, ier, work);
    else
        estep_t_dist(s, g, xvinv, xlogdet, tau, xmahal, loglik, ier, work);
    Record r;
    r << "Log-Likelihood=" << loglik;
    console(r);
}

void estep_normal(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
                  std::span<double> tau, double& loglik, int& ier, EstepWork& work) {
    const int n = s.nind;
    const int p = s.natt;
    const double plog2pi = static_cast<double>(p) * std::log(2.0 * kPi);
    double* w = work.w.data();  // w[a * g + i]
    double* dt = work.d.data();
    double* lt = work.lt.data();
    double delta[kBlock];
    log_proportions(s, g, lt);
    loglik = 0.0;
    for (int j0 = 0; j0 < n; j0 += kBlock) {
        const int nb = n - j0 < kBlock ? n - j0 : kBlock;
        for (int i = 0; i < g; ++i) {
            deviations(s, j0, nb, i, dt);
            mahal_block(inverse_row(s, xvinv, i), dt, p, delta);
            for (int a = 0; a < nb; ++a) w[a * g + i] = -0.5 * (delta[a] + xlogdet[i] + plog2pi);
        }
        for (int a = 0; a < nb; ++a)
            posterior(s, g, lt, w + a * g, tau.data() + static_cast<std::size_t>(j0 + a) * g,
                      loglik, ier);
    }
}

void estep_t_dist(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
                  std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier,
                  EstepWork& work) {
    const int n = s.nind;
    const int p = s.natt;
    const double halfp = static_cast<double>(p) / 2.0;
    double* w = work.w.data();  // w[a * g + i]
    double* dt = work.d.data();
    double* c = work.c.data();
    double* lt = work.lt.data();
    double delta[kBlock];
    log_proportions(s, g, lt);
    loglik = 0.0;
    for (int j0 = 0; j0 < n; j0 += kBlock) {
        const int nb = n - j0 < kBlock ? n - j0 : kBlock;
        for (int i = 0; i < g; ++i) {
            deviations(s, j0, nb, i, dt);
            mahal_block(inverse_row(s, xvinv, i), dt, p, delta);
            // The cap takes effect at the first observation, before any
            // posterior is formed, so a later -111 still overrides -53.
            if (s.xuu[i] > kNuCap) {
                s.xuu[i] = kNuCap;
                ier = -53;
            }
            const double nu = s.xuu[i];
            // The leading terms depend on the component only: they are the
            // same prefix of the left-to-right sum for every observation.
            if (j0 == 0)
                c[i] = gammln(nu / 2.0 + halfp) - xlogdet[i] / 2.0 - halfp * std::log(nu * kPi) -
                       gammln(nu / 2.0);
            for (int a = 0; a < nb; ++a) {
                xmahal[static_cast<std::size_t>(j0 + a) * g + i] = delta[a];
                w[a * g + i] = c[i] - ((nu + p) / 2.0) * std::log(delta[a] / nu + 1.0);
            }
        }
        for (int a = 0; a < nb; ++a)
            posterior(s, g, lt, w + a * g, tau.data() + static_cast<std::size_t>(j0 + a) * g,
                      loglik, ier);
    }
}

void estep(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier) {
    EstepWork work;
    work.size(g, s.natt);
    estep(s, g, xvinv, xlogdet, tau, xmahal, loglik, ier, work);
}

void estep_normal(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
                  std::span<double> tau, double& loglik, int& ier) {
    EstepWork work;
    work.size(g, s.natt);
    estep_normal(s, g, xvinv, xlogdet, tau, loglik, ier, work);
}

void estep_t_dist(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
                  std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier) {
    EstepWork work;
    work.size(g, s.natt);
    estep_t_dist(s, g, xvinv, xlogdet, tau, xmahal, loglik, ier, work);
}

double gammln(double x) {
    static const double cof[6] = {
        static_cast<double>(76.18009173f),    static_cast<double>(-86.50532033f),
        static_cast<double>(24.01409822f),    static_cast<double>(-1.231739516f),
        static_cast<double>(0.120858003e-2f), static_cast<double>(-0.536382e-5f)};
    static const double stp = static_cast<double>(2.50662827465f);
    double y = x - 1.0;
    double tmp = y + 5.5;
    tmp = (y + 0.5) * std::log(tmp) - tmp;
    double ser = 1.0;
    for (int j = 0; j < 6; ++j) {
        y = y + 1.0;
        ser = ser + cof[j] / y;
    }
    return tmp + std::log(stp * ser);
}

}  // namespace torva
