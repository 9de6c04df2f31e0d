#include "factor/factor_step.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "numeric/packed_determinant.h"

namespace torva {
namespace {

using std::size_t;

// The console note of the nullity of a q x q matrix gdetq went through.
void note_nullity(FactorWork& work, int nullity) {
    if (nullity != 0)
        work.outcome.notes.push_back(value_note(NoteKind::nullity, {static_cast<double>(nullity)}, true, false));
}

// out (p x q) = A X with A packed symmetric p x p, X p x q. Every element is
// summed over the inner index in ascending order, starting from 0.
void packed_times(int p, int q, const double* a, const double* x, double* out) {
    for (int j = 0; j < p; ++j) {
        double* o = out + static_cast<size_t>(j) * q;
        std::fill(o, o + q, 0.0);
        const double* arow = a + ic(j, 0);  // (j, 0..j) are contiguous
        for (int m = 0; m <= j; ++m) {
            const double av = arow[m];
            const double* xm = x + static_cast<size_t>(m) * q;
            for (int k = 0; k < q; ++k) o[k] += av * xm[k];
        }
        for (int m = j + 1; m < p; ++m) {
            const double av = a[ic(m, j)];
            const double* xm = x + static_cast<size_t>(m) * q;
            for (int k = 0; k < q; ++k) o[k] += av * xm[k];
        }
    }
}

// c (packed q x q) = X' Y for p x q matrices: c(k, l) = sum_j X_jk Y_jl, l <= k.
void cross_packed(int p, int q, const double* x, const double* y, double* c) {
    std::fill(c, c + packed_size(q), 0.0);
    for (int j = 0; j < p; ++j) {
        const double* xr = x + static_cast<size_t>(j) * q;
        const double* yr = y + static_cast<size_t>(j) * q;
        for (int k = 0; k < q; ++k) {
            const double xk = xr[k];
            double* ck = c + ic(k, 0);
            for (int l = 0; l <= k; ++l) ck[l] += xk * yr[l];
        }
    }
}

// c (packed q x q) = I + X'Y, or I - X'Y when `subtract` is set.
void identity_cross(int p, int q, const double* x, const double* y, bool subtract, double* c) {
    cross_packed(p, q, x, y, c);
    for (int k = 0; k < q; ++k)
        for (int l = 0; l <= k; ++l) {
            const double e = k == l ? 1.0 : 0.0;
            c[ic(k, l)] = subtract ? e - c[ic(k, l)] : e + c[ic(k, l)];
        }
}

// out (p x q) = X C with X p x q and C packed symmetric q x q.
void times_packed(int p, int q, const double* x, const double* c, double* out) {
    for (int j = 0; j < p; ++j) {
        const double* xr = x + static_cast<size_t>(j) * q;
        double* o = out + static_cast<size_t>(j) * q;
        std::fill(o, o + q, 0.0);
        for (int m = 0; m < q; ++m) {
            const double xv = xr[m];
            for (int l = 0; l < q; ++l) o[l] += xv * c[ic(m, l)];
        }
    }
}

double dot(int n, const double* a, const double* b) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) s += a[l] * b[l];
    return s;
}

void share_component0(std::span<double> v, int g, size_t len) {
    for (int i = 1; i < g; ++i)
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len),
                  v.begin() + static_cast<std::ptrdiff_t>(i * len));
}

// One implementation for both covariance options: components 0..ncomp-1 are
// updated (ncomp 1 for the shared parameters, which are then copied).
Status fsamsp_range(const FactorProblem& s, const FactorFit& f, bool shared, const Faopts& faopts,
                    FactorWork& work) {
    const int g = f.g;
    const std::span<double> xvinv = f.xvinv, xd = f.xd, xb = f.xb, xbeta = f.xbeta, xlogdet = f.xlogdet;
    int ier = 0;
    const int p = s.natt;
    const int q = s.nattq;
    const size_t pp = s.pp();
    const size_t pq = static_cast<size_t>(p) * q;
    const int ncomp = shared ? 1 : g;
    if (!work.fits(p, q)) work.size(p, q);
    work.outcome = StepOutcome();
    double* nq = work.qq1.data();
    double* theta_inv = work.qq2.data();
    double* bnew = work.pq1.data();
    double* gt = work.pq2.data();

    // Phase 1: conditional maxima of B and D given S and the entry Sigma^-1.
    for (int i = 0; i < ncomp; ++i) {
        const double* sv = s.xvar.data() + i * pp;
        double* b = xb.data() + i * pq;
        double* d = xd.data() + static_cast<size_t>(i) * p;
        double* sinv = xvinv.data() + i * pp;
        double* gam = xbeta.data() + i * pq;

        packed_times(p, q, sinv, b, gam);  // gamma = Sigma^-1 B
        identity_cross(p, q, b, gam, true, nq);  // N = I - B' gamma
        double* sg = b;  // the loadings slot holds S gamma from here on
        packed_times(p, q, sv, gam, sg);
        cross_packed(p, q, gam, sg, theta_inv);  // theta = gamma' S gamma + N
        for (size_t x = 0; x < packed_size(q); ++x) nq[x] = theta_inv[x] + nq[x];
        const InverseResult theta = gdetq({nq, q}, {theta_inv, work.qwork.data()});
        ier = static_cast<int>(theta.status);
        note_nullity(work, theta.nullity);
        if (ier > 0) {
            work.outcome.failure = {Failure::loadings_inverse, ier};
            return static_cast<Status>(ier);
        }
        times_packed(p, q, gam, theta_inv, gt);  // gamma theta^-1
        packed_times(p, q, sv, gt, bnew);        // B_new = S (gamma theta^-1)
        // S gamma B_new' (lower triangle) as scratch in the xvinv row; its
        // diagonal gives D_new = diag(S - B_new gamma' S).
        for (int j = 0; j < p; ++j) {
            const double* sgj = sg + static_cast<size_t>(j) * q;
            for (int k = 0; k <= j; ++k) sinv[ic(j, k)] = dot(q, sgj, bnew + static_cast<size_t>(k) * q);
            d[j] = sv[ic(j, j)] - sinv[ic(j, j)];
        }
        std::copy(bnew, bnew + pq, b);
    }

    // Phase 2: common specific variances, then their floor.
    if (faopts[1] == 1) fsapool(p, g, ncomp, s.t, xd);
    floor_specific(p, ncomp, s.d_floor, xd);
    work.stable_logdet = s.stable_logdet;

    // Phase 3: Sigma^-1 and log|Sigma| of the new parameters.
    ier = static_cast<int>(fsasigma(p, q, SigmaFactors{0, ncomp, xd, xb}, xlogdet, xvinv, work));
    if (ier > 0) return static_cast<Status>(ier);

    if (shared) {
        share_component0(xlogdet, g, 1);
        share_component0(xvinv, g, pp);
        share_component0(xb, g, pq);
        share_component0(xd, g, static_cast<size_t>(p));
        share_component0(xbeta, g, pq);
    }
    return static_cast<Status>(ier);
}

}  // namespace

void FactorWork::size(int p, int q) {
    pq1.assign(static_cast<size_t>(p) * q, 0.0);
    pq2.assign(static_cast<size_t>(p) * q, 0.0);
    qq1.assign(packed_size(q), 0.0);
    qq2.assign(packed_size(q), 0.0);
    qwork.assign(2 * static_cast<size_t>(q), 0.0);
}

bool FactorWork::fits(int p, int q) const {
    return pq1.size() == static_cast<size_t>(p) * q && pq2.size() == pq1.size() &&
           qq1.size() == packed_size(q) && qq2.size() == qq1.size() &&
           qwork.size() == 2 * static_cast<size_t>(q);
}

Status fsasigma(int p, int q, const SigmaFactors& f, std::span<double> xlogdet, std::span<double> xvinv,
                FactorWork& work) {
    const size_t pp = packed_size(p);
    const size_t pq = static_cast<size_t>(p) * q;
    double* w = work.pq1.data();
    double* wm = work.pq2.data();
    double* mq = work.qq1.data();
    double* minv = work.qq2.data();
    int ier = 0;
    for (int i = f.i0; i < f.i1; ++i) {
        const double* b = f.xb.data() + i * pq;
        const double* d = f.xd.data() + static_cast<size_t>(i) * p;
        double* sinv = xvinv.data() + i * pp;

        // D^-1 does not exist for a specific variance of zero, and a negative
        // one is no variance: either would fill Sigma^-1 and log|Sigma| with
        // infinities and not-a-numbers. M cannot be formed, so the step fails
        // here as when M cannot be inverted. (A not-a-number D, which only a
        // component without observations has, passes: that component has no
        // weight and the M-step reports it.)
        if (std::any_of(d, d + p, [](double v) { return v <= 0.0; })) {
            ier = 5;
            work.outcome.failure = {Failure::sigma_inverse, ier};
            return static_cast<Status>(ier);
        }
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < q; ++k) w[j * q + k] = b[j * q + k] / d[j];  // W = D^-1 B
        identity_cross(p, q, b, w, false, mq);                             // M = I + B' W
        const InverseResult m_inv = gdetq({mq, q}, {minv, work.qwork.data()});
        ier = static_cast<int>(m_inv.status);
        const double det = m_inv.det;
        note_nullity(work, m_inv.nullity);
        if (ier > 0) {
            work.outcome.failure = {Failure::sigma_inverse, ier};
            return static_cast<Status>(ier);
        }
        // Sigma^-1 = D^-1 - (W M^-1) W'
        times_packed(p, q, w, minv, wm);
        for (int j = 0; j < p; ++j) {
            const double* wmj = wm + static_cast<size_t>(j) * q;
            for (int k = 0; k < j; ++k) sinv[ic(j, k)] = -dot(q, wmj, w + static_cast<size_t>(k) * q);
            sinv[ic(j, j)] = 1.0 / d[j] - dot(q, wmj, w + static_cast<size_t>(j) * q);
        }
        // det N = 1 / |I + B' D^-1 B| with N = I - B' Sigma^-1 B
        double* gm = w;
        packed_times(p, q, sinv, b, gm);
        identity_cross(p, q, b, gm, true, mq);
        const InverseResult n_inv = gdetq({mq, q}, {minv, work.qwork.data()});
        ier = static_cast<int>(n_inv.status);
        const double detn = n_inv.det;
        note_nullity(work, n_inv.nullity);
        if (ier > 0) {
            work.outcome.failure = {Failure::sigma_determinant, ier};
            return static_cast<Status>(ier);
        }
        double logdet = 0.0;
        for (int j = 0; j < p; ++j) logdet += std::log(d[j]);
        // |M| from its own factorisation keeps its digits when D is small and
        // 1 / |M| = |I - B' Sigma^-1 B| is a difference of nearly equal terms.
        logdet -= work.stable_logdet ? -std::log(det) : std::log(detn);
        xlogdet[i] = logdet;
    }
    return static_cast<Status>(ier);
}

void floor_specific(int p, int ncomp, std::span<const double> floor, std::span<double> xd) {
    if (floor.empty()) return;
    for (int i = 0; i < ncomp; ++i)
        for (int k = 0; k < p; ++k) {
            double& d = xd[static_cast<size_t>(i) * p + k];
            if (!(d >= floor[static_cast<size_t>(k)])) d = floor[static_cast<size_t>(k)];
        }
}

void fsapool(int p, int g, int ncomp, std::span<const double> t, std::span<double> xd) {
    for (int k = 0; k < p; ++k) {
        double w = 0.0;
        for (int i = 0; i < g; ++i) w += xd[static_cast<size_t>(i < ncomp ? i : 0) * p + k] * t[i];
        for (int i = 0; i < ncomp; ++i) xd[static_cast<size_t>(i) * p + k] = w;
    }
}

Status fsamsp(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, FactorWork& work) {
    return fsamsp_range(s, f, false, faopts, work);
}

Status fsamspeqcov(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, FactorWork& work) {
    return fsamsp_range(s, f, true, faopts, work);
}

}  // namespace torva
