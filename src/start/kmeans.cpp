#include "start/kmeans.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/estep.h"
#include "engine/ordered_sweep.h"
#include "textio/freeform_writer.h"
#include "textio/units.h"

namespace torva {

namespace {

constexpr int kMaxPasses = 500;

// z = observation i centred on cmean and divided by sd = sqrt(cvar).
inline void standardised(const State& s, int i, std::span<const double> cmean,
                         const std::vector<double>& sd, double* z) {
    const double* xi = s.row(i);
    for (int j = 0; j < s.natt; ++j) z[j] = (xi[j] - cmean[j]) / sd[j];
}

std::vector<double> deviations(int p, std::span<const double> cvar) {
    std::vector<double> sd(static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j) sd[j] = std::sqrt(cvar[j]);
    return sd;
}

// Observations per block of a pass on several threads.
constexpr int kPassBlock = 256;

// Work of the passes over the observations. Each observation's standardised
// values and nearest centre are formed by the thread that has its block;
// the running means (and, at the end, the cross-product sums) are tiles that
// take the blocks in observation order (see ordered_sweep), so the results
// are those of one pass in order whatever the number of threads. A tile of
// the running means is four variables of every cluster, followed by its own
// copy of the cluster counts (whole numbers, exact as doubles); a tile of
// the cross-products one packed row of every cluster.
struct PassWork {
    int nthreads = 1;
    int block = 1;
    int g = 0, p = 0;
    std::vector<int> mean_first, var_first;  // one group each: all tiles
    std::vector<std::size_t> mean_acc, var_acc;
    std::vector<double> acc;
    std::vector<SweepProgress> progress;
    std::vector<double> z;                   // per thread: block x p
    std::vector<double> d;                   // per thread: block x p
    std::vector<int> nearest;                // n
    std::size_t share = 0;                   // doubles per thread in z and d

    PassWork(int n, int g_, int p_) : g(g_), p(p_) {
        nthreads = fit_threads(n, g, p);
        block = nthreads == 1 ? std::min(n, kPassBlock) : team_block(n, nthreads, kPassBlock);
        block = std::max(1, block);
        std::size_t at = 0;
        const int ntm = (p + 3) / 4;
        for (int t = 0; t < ntm; ++t) {
            at = new_line(at);
            mean_acc.push_back(at);
            at += static_cast<std::size_t>(g) * 5;
        }
        for (int j = 0; j < p; ++j) {
            at = new_line(at);
            var_acc.push_back(at);
            at += static_cast<std::size_t>(g) * (j + 1);
        }
        acc.assign(new_line(at), 0.0);
        mean_first = {0, ntm};
        var_first = {0, p};
        progress = std::vector<SweepProgress>(static_cast<std::size_t>(std::max(ntm, p)));
        share = (static_cast<std::size_t>(block) * p + 7) / 8 * 8 + 8;
        z.assign(share * nthreads, 0.0);
        d.assign(share * nthreads, 0.0);
        nearest.assign(static_cast<std::size_t>(n), 0);
    }
    double* z_of(int me) { return z.data() + share * me; }
    double* d_of(int me) { return d.data() + share * me; }
};

// One pass: every observation to its nearest centre (first pass: tau(i, k)
// set to 1 as well), and the running means of the clusters' standardised
// values into acc (g x p), each starting from zero.
void assign_pass(const State& s, std::span<const double> centres, std::span<const double> cmean,
                 const std::vector<double>& sd, std::span<double> acc, double* tau, PassWork& w) {
    const int g = w.g, p = w.p;
    std::fill(w.acc.begin(), w.acc.end(), 0.0);
    ordered_sweep(
        w.nthreads, s.nind, w.block, w.mean_first, w.progress,
        [&](int me, int j0, int nb, int) {
            double* z = w.z_of(me);
            for (int jj = 0; jj < nb; ++jj) {
                const int i = j0 + jj;
                standardised(s, i, cmean, sd, z + static_cast<std::size_t>(jj) * p);
                const int k = winner(g, p, z + static_cast<std::size_t>(jj) * p, centres);
                w.nearest[static_cast<std::size_t>(i)] = k;
                if (tau != nullptr) tau[static_cast<std::size_t>(i) * g + k] = 1.0;
            }
        },
        [&](int me, int j0, int nb, int t) {
            const double* z = w.z_of(me);
            double* a = w.acc.data() + w.mean_acc[static_cast<std::size_t>(t)];
            double* cnt = a + static_cast<std::size_t>(g) * 4;
            const int v0 = 4 * t, nv = std::min(4, p - v0);
            for (int jj = 0; jj < nb; ++jj) {
                const int k = w.nearest[static_cast<std::size_t>(j0 + jj)];
                const double n = cnt[k];
                double* ak = a + static_cast<std::size_t>(k) * 4;
                const double* zj = z + static_cast<std::size_t>(jj) * p + v0;
                for (int v = 0; v < nv; ++v) ak[v] = (ak[v] * n + zj[v]) / (n + 1.0);
                cnt[k] += 1.0;
            }
        });
    for (int t = 0; t < static_cast<int>(w.mean_acc.size()); ++t) {
        const double* a = w.acc.data() + w.mean_acc[static_cast<std::size_t>(t)];
        const int v0 = 4 * t, nv = std::min(4, p - v0);
        for (int k = 0; k < g; ++k)
            for (int v = 0; v < nv; ++v)
                acc[static_cast<std::size_t>(k) * p + v0 + v] = a[static_cast<std::size_t>(k) * 4 + v];
    }
}

}  // namespace

void kseed(State& s, int g, std::span<double> centres, std::span<const double> cmean,
           std::span<const double> cvar) {
    const int p = s.natt;
    const std::vector<double> sd = deviations(p, cvar);
    for (int k = 0; k < g; ++k) {
        const double u = randnum(s.rng);
        const int c = static_cast<int>(s.nind * u);
        standardised(s, c, cmean, sd, centres.data() + static_cast<std::size_t>(k) * p);
    }
}

int winner(int g, int p, const double* z, std::span<const double> centres) {
    int best_k = 0;
    double best = 0.0;
    for (int k = 0; k < g; ++k) {
        const double* ck = centres.data() + static_cast<std::size_t>(k) * p;
        double d = 0.0;
        for (int j = 0; j < p; ++j) {
            const double diff = z[j] - ck[j];
            d += diff * diff;
        }
        // A later cluster wins ties.
        if (k == 0 || d <= best) {
            best = d;
            best_k = k;
        }
    }
    return best_k;
}

void init(int p, const double* z, std::span<double> acc, int k, std::span<int> counts) {
    const double n = static_cast<double>(counts[k]);
    double* ak = acc.data() + static_cast<std::size_t>(k) * p;
    for (int j = 0; j < p; ++j) ak[j] = (ak[j] * n + z[j]) / (n + 1.0);
    ++counts[k];
}

double rule(int g, int p, std::span<const double> old_centres, std::span<const double> new_centres) {
    double change = 0.0;
    const std::size_t m = static_cast<std::size_t>(g) * p;
    for (std::size_t e = 0; e < m; ++e) change += std::fabs(new_centres[e] - old_centres[e]);
    return change;
}

void calc_para(State& s, int g, std::span<double> mu, std::span<const double> centres,
               std::span<double> var, std::span<double> tp, std::span<const double> cmean,
               std::span<const double> cvar, int& ier) {
    const int n = s.nind;
    const int p = s.natt;
    const std::size_t pp = s.pp();
    const std::size_t gu = static_cast<std::size_t>(g);

    // The counts are kept in tp as reals until the end.
    std::fill(tp.begin(), tp.begin() + static_cast<std::ptrdiff_t>(gu), 0.0);
    std::fill(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(gu * pp), 0.0);

    const std::vector<double> sd = deviations(p, cvar);
    // Each observation to its nearest final centre; the cross-products of
    // its deviations from that cluster's mean summed in observation order,
    // packed row by packed row.
    PassWork w(n, g, p);
    std::fill(w.acc.begin(), w.acc.end(), 0.0);
    ordered_sweep(
        w.nthreads, n, w.block, w.var_first, w.progress,
        [&](int me, int j0, int nb, int) {
            double* z = w.z_of(me);
            double* d = w.d_of(me);
            for (int jj = 0; jj < nb; ++jj) {
                const int i = j0 + jj;
                standardised(s, i, cmean, sd, z);
                const int k = winner(g, p, z, centres);
                w.nearest[static_cast<std::size_t>(i)] = k;
                const double* xi = s.row(i);
                const double* mk = mu.data() + static_cast<std::size_t>(k) * p;
                double* dj = d + static_cast<std::size_t>(jj) * p;
                for (int l = 0; l < p; ++l) dj[l] = xi[l] - mk[l];
            }
        },
        [&](int me, int j0, int nb, int j) {
            const double* d = w.d_of(me);
            double* row = w.acc.data() + w.var_acc[static_cast<std::size_t>(j)];
            for (int jj = 0; jj < nb; ++jj) {
                const int k = w.nearest[static_cast<std::size_t>(j0 + jj)];
                const double* dj = d + static_cast<std::size_t>(jj) * p;
                double* rk = row + static_cast<std::size_t>(k) * (j + 1);
                for (int l = 0; l <= j; ++l) rk[l] += dj[l] * dj[j];
            }
        });
    for (int i = 0; i < n; ++i) tp[w.nearest[static_cast<std::size_t>(i)]] += 1.0;
    for (int j = 0; j < p; ++j) {
        const double* row = w.acc.data() + w.var_acc[static_cast<std::size_t>(j)];
        for (std::size_t k = 0; k < gu; ++k)
            for (int l = 0; l <= j; ++l) var[k * pp + ic(l, j)] = row[k * (j + 1) + l];
    }

    for (std::size_t k = 0; k < gu; ++k) {
        if (tp[k] == 0.0) {
            ier = 1;
            return;
        }
    }

    const double dn = static_cast<double>(n);
    if (s.ncov == 1) {
        // Pooled within-cluster cross-products over all observations.
        for (std::size_t e = 0; e < pp; ++e) {
            double sum = 0.0;
            for (std::size_t k = 0; k < gu; ++k) sum += var[k * pp + e];
            var[e] = sum / dn;
        }
        for (std::size_t k = 1; k < gu; ++k) {
            std::copy(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(pp),
                      var.begin() + static_cast<std::ptrdiff_t>(k * pp));
        }
    } else {
        for (std::size_t k = 0; k < gu; ++k) {
            for (std::size_t e = 0; e < pp; ++e) var[k * pp + e] = var[k * pp + e] / tp[k];
        }
    }
    for (std::size_t k = 0; k < gu; ++k) tp[k] = tp[k] / dn;
}

void kmeans(State& s, int g, std::span<double> mu, std::span<double> var, std::span<double> tp,
            std::span<double> tau, std::span<const double> cmean, std::span<const double> cvar,
            int& ier) {
    const int n = s.nind;
    const int p = s.natt;
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t gp = gu * static_cast<std::size_t>(p);

    // The output means serve as the accumulator of the new centres
    // (standardised units) until the end.
    std::span<double> acc = mu.first(gp);
    std::fill(tau.begin(), tau.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * gu), 0.0);
    std::fill(acc.begin(), acc.end(), 0.0);

    for (int j = 0; j < p; ++j) {
        if (!(cvar[j] > 0.0)) {
            ier = 1;
            return;
        }
    }

    std::vector<double> centres(gp);
    const std::vector<double> sd = deviations(p, cvar);
    kseed(s, g, centres, cmean, cvar);
    PassWork w(n, g, p);

    // First pass against the seeds; it alone sets the membership tau.
    assign_pass(s, centres, cmean, sd, acc, tau.data(), w);

    const double tolerance = static_cast<double>(0.001f);
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) {
            Record r;
            r << "REACHED MAXIMUM NUMBER OF " << kMaxPasses << " ITERATIONS";
            units::put(s.store2, r);
            ier = -41;
            break;
        }
        std::copy(acc.begin(), acc.end(), centres.begin());
        assign_pass(s, centres, cmean, sd, acc, nullptr, w);
        if (rule(g, p, centres, acc) <= tolerance) break;
    }

    // Final centres, and the means on the data scale.
    for (std::size_t k = 0; k < gu; ++k) {
        for (int j = 0; j < p; ++j) {
            const std::size_t e = k * p + j;
            centres[e] = acc[e];
            mu[e] = acc[e] * sd[j] + cmean[j];
        }
    }

    calc_para(s, g, mu, centres, var, tp, cmean, cvar, ier);
}

}  // namespace torva
