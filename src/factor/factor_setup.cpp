#include "factor/factor_setup.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "factor/eigen.h"
#include "factor/factor_step.h"
#include "numeric/packed_determinant.h"
#include "numeric/random.h"

namespace torva {
namespace {

using std::size_t;

// The report and console note of the loadings method (random or eigen-based).
void method_line(bool random, int iresamp, StepOutcome& out) {
    if (iresamp != 0) return;
    out.notes.push_back(value_note(NoteKind::loadings_method, {random ? 1.0 : 0.0}, true, true));
}

void share_component0(std::span<double> v, int g, size_t len) {
    for (int i = 1; i < g; ++i)
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len),
                  v.begin() + static_cast<std::ptrdiff_t>(i * len));
}

// Random loadings: D from the diagonal of S^-1, B_jk = z s_i / q with the
// scale s_i from a product P that runs on over the components.
// Returns ok, or the code of gdet (S^-1 could not be formed).
Status random_start(const FactorProblem& s, const FactorFit& f, int ncomp, const Faopts& faopts) {
    const int g = f.g;
    const std::span<double> xvinv = f.xvinv, xd = f.xd, xb = f.xb;
    const int p = s.natt;
    const int q = s.nattq;
    const size_t pp = s.pp();
    const Status st = gdet(s.natt, s.ncov, g, s.xvar, xvinv, f.xlogdet);
    if (st != Status::ok) return st;
    double prod = 1.0;
    for (int i = 0; i < ncomp; ++i) {
        double* d = xd.data() + static_cast<size_t>(i) * p;
        for (int j = 0; j < p; ++j) {
            d[j] = xvinv[i * pp + ic(j, j)];
            prod = (d[j] * prod) / p;
        }
        const double si = std::pow(std::sqrt(prod), 1.0 / p);
        double* b = xb.data() + static_cast<size_t>(i) * p * q;
        for (int j = 0; j < p; ++j) {
            for (int k = 0; k < q; ++k) {
                double scratch = randnum(*s.rng);
                double z = 0.0;
                norm(*s.rng, z, scratch);
                b[j * q + k] = (z * si) / q;
            }
        }
    }
    if (faopts[1] == 1) fsapool(p, g, ncomp, s.t, xd);
    return Status::ok;
}

// Eigen-based loadings: D = diag(S); B = D^1/2 U_q (Lambda_q - sigma^2 I)^1/2
// from the leading eigenpairs of D^-1/2 S D^-1/2, which is formed in the
// component's xvinv row.
void eigen_start(const FactorProblem& s, const FactorFit& f, int ncomp, bool report_eigen, const Faopts& faopts,
                 StepOutcome& out) {
    const int g = f.g;
    const std::span<double> xvinv = f.xvinv, xd = f.xd, xb = f.xb;
    const int p = s.natt;
    const int q = s.nattq;
    const size_t pp = s.pp();
    for (int i = 0; i < ncomp; ++i)
        for (int j = 0; j < p; ++j) xd[static_cast<size_t>(i) * p + j] = s.xvar[i * pp + ic(j, j)];
    if (faopts[1] == 1) fsapool(p, g, ncomp, s.t, xd);
    floor_specific(p, ncomp, s.d_floor, xd);

    std::vector<double> lam(p, 0.0), e(p, 0.0), z(static_cast<size_t>(p) * p, 0.0), v(q, 0.0);
    const int qp = std::min(q, p);
    for (int i = 0; i < ncomp; ++i) {
        const double* sv = s.xvar.data() + i * pp;
        const double* d = xd.data() + static_cast<size_t>(i) * p;
        double* r = xvinv.data() + i * pp;
        for (int j = 0; j < p; ++j)
            for (int k = 0; k <= j; ++k) r[ic(j, k)] = std::sqrt((1.0 / d[k]) * (1.0 / d[j])) * sv[ic(j, k)];
        int fail = 0;
        tdiag(p, r, lam.data(), e.data(), z.data(), fail);
        lrvt(p, lam.data(), e.data(), z.data(), fail);
        // fail is not examined: the eigenpairs are used as they stand.
        if (report_eigen) {
            out.notes.push_back(value_note(NoteKind::eigen_heading, {static_cast<double>(i + 1)}, false, true));
            out.notes.push_back(value_note(NoteKind::eigenvalues, lam, false, true));
        }
        // A variable without variance in this component (one observation, or
        // a constant column) cannot be scaled, and its eigenvalues above are
        // not numbers: the loadings stay 0 and the implied covariance that
        // follows refuses the zero specific variance.
        if (std::any_of(d, d + p, [](double v) { return v <= 0.0; })) continue;
        double sigma2 = 0.0;
        for (int j = q; j < p; ++j) sigma2 += lam[j] / (p - q);
        for (int k = 0; k < qp; ++k) {
            const double diff = lam[k] - sigma2;
            v[k] = diff > 0.0 ? std::pow(diff, 0.5) : 0.0;
        }
        double* b = xb.data() + static_cast<size_t>(i) * p * q;
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < qp; ++k) b[j * q + k] = v[k] * z[static_cast<size_t>(j) * p + k];
        for (int j = 0; j < p; ++j) {
            const double root = std::pow(d[j], 0.5);
            for (int k = 0; k < q; ++k) b[j * q + k] = root * b[j * q + k];
        }
    }
}

// One implementation for both covariance options: components 0..ncomp-1 are
// set up (ncomp 1 for the shared parameters, which are then copied).
Status fsaset_range(const FactorProblem& s, const FactorFit& f, bool shared, const Faopts& faopts,
                    const SetupSwitches& sw, StepOutcome& out) {
    const int g = f.g;
    const std::span<double> xlogdet = f.xlogdet, xvinv = f.xvinv, xd = f.xd, xb = f.xb;
    out = StepOutcome();
    const int p = s.natt;
    const int q = s.nattq;
    const size_t pq = static_cast<size_t>(p) * q;
    const int ncomp = shared ? 1 : g;
    if (sw.fsflag == 1.0) {
        std::fill(xb.begin(), xb.begin() + static_cast<std::ptrdiff_t>(g * pq), 0.0);
        if (faopts[2] == 1) {
            method_line(true, sw.iresamp, out);
            const Status st = random_start(s, f, ncomp, faopts);
            if (st != Status::ok) {
                out.failure = {Failure::matrix_inversion, static_cast<int>(st)};
                return st;
            }
        } else {
            method_line(false, sw.iresamp, out);
            eigen_start(s, f, ncomp, !shared, faopts, out);
        }
    }

    FactorWork work;
    work.size(p, q);
    work.stable_logdet = s.stable_logdet;
    const Status st = fsasigma(p, q, SigmaFactors{0, ncomp, xd, xb}, xlogdet, xvinv, work);
    out.notes.insert(out.notes.end(), work.outcome.notes.begin(), work.outcome.notes.end());
    if (static_cast<int>(st) > 0) {
        out.failure = work.outcome.failure;
        return st;
    }

    if (shared) {
        share_component0(xlogdet, g, 1);
        share_component0(xvinv, g, s.pp());
        share_component0(xb, g, pq);
        share_component0(xd, g, static_cast<size_t>(p));
    }
    return st;
}

}  // namespace

Status fsaset2(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, const SetupSwitches& sw,
               StepOutcome& out) {
    return fsaset_range(s, f, false, faopts, sw, out);
}

Status fsaset2eqcov(const FactorProblem& s, const FactorFit& f, const Faopts& faopts, const SetupSwitches& sw,
                    StepOutcome& out) {
    return fsaset_range(s, f, true, faopts, sw, out);
}

}  // namespace torva
