#include "engine/mstep.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/tfree.h"
#include "textio/units.h"

namespace torva {

void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts& faopts, int& ier, std::span<double> a, std::span<double> b) {
    std::vector<double> work(mstep_work_size(s.natt));
    mstep(s, g, tau, xmahal, faopts, ier, a, b, work);
}

void mstep(State& s, int g, std::span<const double> tau, std::span<const double> xmahal,
           const Faopts&, int& ier, std::span<double> a, std::span<double> b,
           std::span<double> work) {
    // Warnings of the preceding E-step are discarded here.
    ier = 0;
    calc_t(s, g, tau, a, b, xmahal, ier);
    if (ier != 0) return;
    calc_xmu(s, g, tau, b);
    calc_xvar(s, g, tau, a, work);
}

void calc_t(State& s, int g, std::span<const double> tau, std::span<double> a, std::span<double> b,
            std::span<const double> xmahal, int& ier) {
    const int n = s.nind;
    const int G = s.G;
    const double p = static_cast<double>(s.natt);
    std::fill_n(a.data(), g, 0.0);
    std::fill_n(b.data(), g, 0.0);
    // Observation-major sweeps; each component's sums still run over the
    // observations in order.
    if (s.irobust == 0) {
        for (int j = 0; j < n; ++j) {
            const double* tj = tau.data() + static_cast<std::size_t>(j) * g;
            double* uj = s.u.data() + static_cast<std::size_t>(j) * G;
            for (int i = 0; i < g; ++i) {
                uj[i] = 1.0;
                a[i] += tj[i];
            }
        }
        for (int i = 0; i < g; ++i) b[i] = a[i];
    } else {
        for (int j = 0; j < n; ++j) {
            const double* tj = tau.data() + static_cast<std::size_t>(j) * g;
            const double* mj = xmahal.data() + static_cast<std::size_t>(j) * g;
            double* uj = s.u.data() + static_cast<std::size_t>(j) * G;
            for (int i = 0; i < g; ++i) {
                const double nu = s.xuu[i];
                uj[i] = (nu + p) / (mj[i] + nu);
                b[i] += tj[i] * uj[i];
                a[i] += tj[i];
            }
        }
        // Estimated degrees of freedom, from the weights just formed (they
        // are not recomputed with the new nu).
        if (s.irobust >= 2 && s.irobust <= 4) tfree(s, n, s.natt, g, tau);
    }
    for (int i = 0; i < g; ++i) {
        if (b[i] == 0.0) {
            ier = 22;
            Record r1;
            r1 << "  Problem: No points allocated to compon." << (i + 1);
            report(r1);
            Record r2;
            r2 << "           during EM iteration ";
            report(r2);
            return;
        }
        s.t[i] = a[i] / n;
    }
}

void calc_xmu(State& s, int g, std::span<const double> tau, std::span<const double> b) {
    const int n = s.nind;
    const int p = s.natt;
    const int G = s.G;
    double* mu = s.xmu.data();
    std::fill_n(mu, static_cast<std::size_t>(g) * p, 0.0);
    for (int j = 0; j < n; ++j) {
        const double* xj = s.row(j);
        const double* tj = tau.data() + static_cast<std::size_t>(j) * g;
        const double* uj = s.u.data() + static_cast<std::size_t>(j) * G;
        for (int i = 0; i < g; ++i) {
            const double ti = tj[i];
            const double ui = uj[i];
            double* mi = mu + static_cast<std::size_t>(i) * p;
            for (int k = 0; k < p; ++k) mi[k] += xj[k] * ti * ui;
        }
    }
    for (int i = 0; i < g; ++i) {
        double* mi = mu + static_cast<std::size_t>(i) * p;
        for (int k = 0; k < p; ++k) mi[k] = mi[k] / b[i];
    }
}

void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a) {
    std::vector<double> work(mstep_work_size(s.natt));
    calc_xvar(s, g, tau, a, work);
}

void calc_xvar(State& s, int g, std::span<const double> tau, std::span<const double> a,
               std::span<double> work) {
    const int n = s.nind;
    const int p = s.natt;
    const int G = s.G;
    const std::size_t pp = s.pp();
    std::fill(s.xvar.begin(), s.xvar.end(), 0.0);
    // Observations are taken kXvarBlock at a time: every packed entry
    // receives their terms one after the other, in observation order, while
    // it is held in a register. d[b * p + k] is the deviation of the b-th
    // observation of the block, e[b * p + l] its weight times d_l.
    double* d = work.data();
    double* e = d + static_cast<std::size_t>(kXvarBlock) * p;
    for (int i = 0; i < g; ++i) {
        const double* mi = s.xmu.data() + static_cast<std::size_t>(i) * p;
        double* vi = s.xvar.data() + static_cast<std::size_t>(i) * pp;
        for (int j0 = 0; j0 < n; j0 += kXvarBlock) {
            const int nb = n - j0 < kXvarBlock ? n - j0 : kXvarBlock;
            for (int b = 0; b < nb; ++b) {
                const int j = j0 + b;
                const double c = tau[static_cast<std::size_t>(j) * g + i] *
                                 s.u[static_cast<std::size_t>(j) * G + i] / a[i];
                const double* xj = s.row(j);
                double* db = d + static_cast<std::size_t>(b) * p;
                double* eb = e + static_cast<std::size_t>(b) * p;
                for (int k = 0; k < p; ++k) {
                    db[k] = xj[k] - mi[k];
                    eb[k] = c * db[k];
                }
            }
            // Packed row k holds (k, 0..k): position ic(l, k) for l <= k.
            double* v = vi;
            if (nb == kXvarBlock) {
                const double* e0 = e;
                const double* e1 = e + p;
                const double* e2 = e + 2 * static_cast<std::size_t>(p);
                const double* e3 = e + 3 * static_cast<std::size_t>(p);
                for (int k = 0; k < p; ++k) {
                    const double d0 = d[k], d1 = d[p + k], d2 = d[2 * p + k], d3 = d[3 * p + k];
                    for (int l = 0; l <= k; ++l) {
                        double acc = v[l];
                        acc += e0[l] * d0;
                        acc += e1[l] * d1;
                        acc += e2[l] * d2;
                        acc += e3[l] * d3;
                        v[l] = acc;
                    }
                    v += k + 1;
                }
            } else {
                for (int k = 0; k < p; ++k) {
                    for (int l = 0; l <= k; ++l) {
                        double acc = v[l];
                        for (int b = 0; b < nb; ++b)
                            acc += e[static_cast<std::size_t>(b) * p + l] *
                                   d[static_cast<std::size_t>(b) * p + k];
                        v[l] = acc;
                    }
                    v += k + 1;
                }
            }
        }
    }
    if (s.ncov == 1) {
        // One covariance matrix for all components: weighted by a_i and
        // divided by n itself (not by the sum of the a_i, which is smaller
        // when some observations had zero density everywhere).
        double* v0 = s.xvar.data();
        for (std::size_t r = 0; r < pp; ++r) {
            double sum = 0.0;
            for (int i = 0; i < g; ++i) sum += s.xvar[static_cast<std::size_t>(i) * pp + r] * a[i];
            v0[r] = sum / n;
        }
        for (int i = 1; i < g; ++i)
            std::copy(v0, v0 + pp, s.xvar.data() + static_cast<std::size_t>(i) * pp);
    }
}

}  // namespace torva
