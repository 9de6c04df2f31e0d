#include "start/kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/estep.h"
#include "parallel/block_sums.h"
#include "parallel/team.h"
#include "parallel/thread_team.h"
#include "start/kmeans_block.h"

namespace torva {

namespace {

constexpr int kMaxPasses = 500;

// z = observation i centred on cmean and divided by sd = sqrt(cvar).
inline void standardised(const Data& data, int i, std::span<const double> cmean,
                         const std::vector<double>& sd, double* z) {
    const double* xi = data.row(i);
    for (int j = 0; j < data.natt; ++j) z[j] = (xi[j] - cmean[j]) / sd[j];
}

std::vector<double> deviations(int p, std::span<const double> cvar) {
    std::vector<double> sd(static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j) sd[j] = std::sqrt(cvar[j]);
    return sd;
}

// Work of the passes over the observations, in the fixed blocks of
// block_sums.h: each observation's standardised values and nearest centre
// are formed by the thread that has its block. A pass's block sums are, for
// every cluster, the running mean of its observations in the block (in
// observation order, from zero) and their count; the blocks' means are then
// combined in block order, weighted by their counts. The final
// cross-products are plain block sums, one packed matrix per cluster.
struct PassWork {
    int nthreads = 1;
    int g = 0, p = 0;
    BlockSums means;                         // g x (p + 1): running mean, count
    BlockSums cross;                         // g x p(p+1)/2
    std::vector<double> z;                   // per thread: kSumBlock x p
    std::vector<double> zt;                  // per thread: kWinnerRows rows of z transposed
    std::vector<int> nearest;                // n
    std::vector<double> across;              // the centres transposed, p x g (wide only)
    std::vector<double> padded;              // the same, p x gpad (block_winners)
    std::size_t gpad = 0;
    std::size_t share = 0;                   // doubles per thread in z
    std::size_t tshare = 0;                  // doubles per thread in zt
    // The last pass's nearest centres one observation at a time by
    // winner_across, the clusters side by side: faster than winner only with
    // many clusters of many variables (at g = 2 and p = 6 it takes three
    // times winner's time; at g = 10 and p = 784, 0.8 of it).
    bool wide = false;

    // with_cross false: no cross-products (a partition only, for data with
    // many variables).
    PassWork(int n, int g_, int p_, const Execution& ex, bool with_cross = true) : g(g_), p(p_) {
        nthreads = work_threads(static_cast<double>(n) * (g + 1) * p, n, ex);
        const std::size_t gu = static_cast<std::size_t>(g);
        means.size(gu * (static_cast<std::size_t>(p) + 1), nthreads);
        if (with_cross) cross.size(gu * packed_size(p), nthreads);
        share = thread_share(static_cast<std::size_t>(kSumBlock) * p);
        z.assign(share * nthreads, 0.0);
        tshare = thread_share(static_cast<std::size_t>(kWinnerRows) * p);
        zt.assign(tshare * nthreads, 0.0);
        nearest.assign(static_cast<std::size_t>(n), 0);
        wide = g >= 8 && static_cast<long long>(g) * p >= 2048;
        if (wide) across.assign(static_cast<std::size_t>(p) * gu, 0.0);
        gpad = (gu + kWinnerCentres - 1) / kWinnerCentres * kWinnerCentres;
        padded.assign(static_cast<std::size_t>(p) * gpad, 0.0);
    }
    double* z_of(int me) { return z.data() + share * me; }
    double* zt_of(int me) { return zt.data() + tshare * me; }
    // The centres of the coming pass (g x p) into padded (and across when wide).
    void transpose(std::span<const double> centres) {
        for (int k = 0; k < g; ++k)
            for (int j = 0; j < p; ++j) {
                const double c = centres[static_cast<std::size_t>(k) * p + j];
                if (wide) across[static_cast<std::size_t>(j) * g + k] = c;
                padded[static_cast<std::size_t>(j) * gpad + k] = c;
            }
    }
};

// winner over the transposed centres ct (p x g, at most kWide clusters at a
// time): each cluster's squared distance is summed over the variables in
// the same order as winner's, so the two give the same distances to the
// last bit; here the clusters' sums run side by side.
constexpr int kWide = 32;
int winner_across(int g, int p, const double* z, const double* ct) {
    double d[kWide];
    int best_k = 0;
    double best = 0.0;
    for (int k0 = 0; k0 < g; k0 += kWide) {
        const int w = std::min(kWide, g - k0);
        for (int k = 0; k < w; ++k) d[k] = 0.0;
        for (int j = 0; j < p; ++j) {
            const double zj = z[j];
            const double* cj = ct + static_cast<std::size_t>(j) * g + k0;
            for (int k = 0; k < w; ++k) {
                const double diff = zj - cj[k];
                d[k] += diff * diff;
            }
        }
        // A later cluster wins ties.
        for (int k = 0; k < w; ++k)
            if (k0 + k == 0 || d[k] <= best) {
                best = d[k];
                best_k = k0 + k;
            }
    }
    return best_k;
}

// The nearest of the centres (g x p) to z, by winner or, for w.wide, by
// winner_across over the transposed centres of w.transpose (the same
// distances to the last bit, so the same winner).
int nearest_centre(const PassWork& w, const double* z, std::span<const double> centres) {
    return w.wide ? winner_across(w.g, w.p, z, w.across.data()) : winner(w.g, w.p, z, centres);
}

// Adds the running means and counts of a block (cluster k's at k (p + 1))
// to those of the blocks before it.
struct CombineMeans {
    int g, p;
    void operator()(double* total, const double* part) const {
        for (int k = 0; k < g; ++k) {
            double* mk = total + static_cast<std::size_t>(k) * (p + 1);
            const double* bk = part + static_cast<std::size_t>(k) * (p + 1);
            const double nt = mk[p], nb = bk[p];
            if (nb == 0.0) continue;
            if (nt == 0.0) {
                std::copy_n(bk, p + 1, mk);
                continue;
            }
            for (int v = 0; v < p; ++v) mk[v] = (mk[v] * nt + bk[v] * nb) / (nt + nb);
            mk[p] = nt + nb;
        }
    }
};

// One pass: every observation to its nearest centre (first pass: tau(i, k)
// set to 1 as well), and the means of the clusters' standardised values
// into acc (g x p).
void assign_pass(const Data& data, std::span<const double> centres, std::span<const double> cmean,
                 const std::vector<double>& sd, std::span<double> acc, double* tau, PassWork& w) {
    const int g = w.g, p = w.p;
    w.transpose(centres);
    block_sums(
        w.nthreads, data.nind, w.means,
        [&](int me, int j0, int nb, double* part) {
            double* z = w.z_of(me);
            double* zt = w.zt_of(me);
            for (int jj = 0; jj < nb; ++jj)
                standardise_row(data.row(j0 + jj), cmean.data(), sd.data(), p, z + static_cast<std::size_t>(jj) * p);
            // kWinnerRows rows at a time through a panel that stays in the
            // cache.
            for (int r0 = 0; r0 < nb; r0 += kWinnerRows) {
                const int rows = std::min(kWinnerRows, nb - r0);
                transpose_rows(z + static_cast<std::size_t>(r0) * p, rows, p, zt, kWinnerRows);
                block_winners(g, p, zt, kWinnerRows, rows, w.padded.data(), w.gpad, w.nearest.data() + j0 + r0);
            }
            for (int jj = 0; jj < nb; ++jj) {
                const int i = j0 + jj;
                const double* zj = z + static_cast<std::size_t>(jj) * p;
                const int k = w.nearest[static_cast<std::size_t>(i)];
                if (tau != nullptr) tau[static_cast<std::size_t>(i) * g + k] = 1.0;
                double* ak = part + static_cast<std::size_t>(k) * (p + 1);
                const double n = ak[p];
                running_mean(ak, zj, n, p);
                ak[p] = n + 1.0;
            }
        },
        CombineMeans{g, p});
    for (int k = 0; k < g; ++k)
        std::copy_n(w.means.total.data() + static_cast<std::size_t>(k) * (p + 1), p,
                    acc.data() + static_cast<std::size_t>(k) * p);
}

}  // namespace

void kseed(const Data& data, Rng& rng, int g, std::span<double> centres, std::span<const double> cmean,
           std::span<const double> cvar) {
    const int p = data.natt;
    const std::vector<double> sd = deviations(p, cvar);
    for (int k = 0; k < g; ++k) {
        const double u = randnum(rng);
        const int c = static_cast<int>(data.nind * u);
        standardised(data, c, cmean, sd, centres.data() + static_cast<std::size_t>(k) * p);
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

namespace {

// calc_para with the standard deviations sd of cvar and the pass storage
// of the k-means passes before it.
Status para_from(const KmeansProblem& kp, int g, std::span<const double> centres, const KmeansStart& out,
                 const std::vector<double>& sd, PassWork& w) {
    const Data& data = kp.data;
    const std::span<double> mu = out.mu, var = out.var, tp = out.tp;
    const std::span<const double> cmean = kp.cmean;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t pp = packed_size(data.natt);
    const std::size_t gu = static_cast<std::size_t>(g);

    // The counts are kept in tp as reals until the end.
    std::fill(tp.begin(), tp.begin() + static_cast<std::ptrdiff_t>(gu), 0.0);
    std::fill(var.begin(), var.begin() + static_cast<std::ptrdiff_t>(gu * pp), 0.0);
    w.transpose(centres);

    // Each observation to its nearest final centre; the cross-products of
    // its deviations from that cluster's mean summed in fixed blocks.
    block_sums(
        w.nthreads, n, w.cross,
        [&](int me, int j0, int nb, double* part) {
            double* z = w.z_of(me);
            double* d = z + p;
            for (int jj = 0; jj < nb; ++jj) {
                const int i = j0 + jj;
                standardised(data, i, cmean, sd, z);
                const int k = nearest_centre(w, z, centres);
                w.nearest[static_cast<std::size_t>(i)] = k;
                const double* xi = data.row(i);
                const double* mk = mu.data() + static_cast<std::size_t>(k) * p;
                for (int l = 0; l < p; ++l) d[l] = xi[l] - mk[l];
                double* vk = part + static_cast<std::size_t>(k) * pp;
                for (int j = 0; j < p; ++j)
                    for (int l = 0; l <= j; ++l) vk[ic(l, j)] += d[l] * d[j];
            }
        },
        AddAll{w.cross.width});
    for (int i = 0; i < n; ++i) tp[w.nearest[static_cast<std::size_t>(i)]] += 1.0;
    std::copy_n(w.cross.total.data(), gu * pp, var.begin());

    for (std::size_t k = 0; k < gu; ++k) {
        if (tp[k] == 0.0) return Status::kmeans_failed;
    }

    const double dn = static_cast<double>(n);
    if (kp.ncov == 1) {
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
    return Status::ok;
}

}  // namespace

Status calc_para(const KmeansProblem& kp, int g, std::span<const double> centres, const KmeansStart& out) {
    PassWork w(kp.data.nind, g, kp.data.natt, kp.exec);
    return para_from(kp, g, centres, out, deviations(kp.data.natt, kp.cvar), w);
}
// Passes after the first until the centres move by no more than the
// tolerance (the sum of |new - old| over clusters and variables) or
// kMaxPasses have run (status -41, with its note); acc holds the last
// pass's centres.
int further_passes(const Data& data, std::span<double> centres, std::span<const double> cmean,
                   const std::vector<double>& sd, std::span<double> acc, PassWork& w, std::vector<Note>& notes) {
    const double tolerance = static_cast<double>(0.001f);
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) {
            notes.push_back(value_note(NoteKind::kmeans_pass_limit, {static_cast<double>(kMaxPasses)}, false, false, true));
            return -41;
        }
        std::copy(acc.begin(), acc.end(), centres.begin());
        assign_pass(data, centres, cmean, sd, acc, nullptr, w);
        if (rule(w.g, w.p, centres, acc) <= tolerance) return 0;
    }
}


namespace {

// The passes of a k-means start from its seeds (standardised by sd) to its
// proportions, means and covariances. With constant_columns a column whose
// sd is infinite (left out of the distances) gets its value as every mean.
KmeansResult passes_and_para(const KmeansProblem& kp, int g, const KmeansStart& out, const std::vector<double>& sd,
                             std::vector<double>& centres, bool constant_columns) {
    const Data& data = kp.data;
    const std::span<double> mu = out.mu, tau = out.tau;
    const std::span<const double> cmean = kp.cmean;
    KmeansResult result;
    std::vector<Note>& notes = result.notes;
    int ier = 0;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t gu = static_cast<std::size_t>(g);
    std::span<double> acc = mu.first(gu * static_cast<std::size_t>(p));
    PassWork w(n, g, p, kp.exec);

    // First pass against the seeds; it alone sets the membership tau.
    assign_pass(data, centres, cmean, sd, acc, tau.data(), w);

    if (const int code = further_passes(data, centres, cmean, sd, acc, w, notes)) ier = code;

    // Final centres, and the means on the data scale.
    for (std::size_t k = 0; k < gu; ++k) {
        for (int j = 0; j < p; ++j) {
            const std::size_t e = k * p + j;
            centres[e] = acc[e];
            mu[e] = constant_columns && std::isinf(sd[j]) ? data.X(0, j) : acc[e] * sd[j] + cmean[j];
        }
    }

    const Status para = para_from(kp, g, centres, out, sd, w);
    result.status = para != Status::ok ? para : static_cast<Status>(ier);
    return result;
}

}  // namespace

int kmeans_draws(int g, int p, std::span<const double> cvar) {
    for (int j = 0; j < p; ++j)
        if (!(cvar[j] > 0.0)) return 0;
    return g;
}

KmeansResult kmeans(const KmeansProblem& kp, Rng& rng, int g, const KmeansStart& out) {
    const Data& data = kp.data;
    const std::span<double> mu = out.mu, tau = out.tau;
    const std::span<const double> cmean = kp.cmean, cvar = kp.cvar;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t gp = gu * static_cast<std::size_t>(p);

    // The output means serve as the accumulator of the new centres
    // (standardised units) until the end.
    std::span<double> acc = mu.first(gp);
    std::fill(tau.begin(), tau.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * gu), 0.0);
    std::fill(acc.begin(), acc.end(), 0.0);

    if (kmeans_draws(g, p, cvar) == 0) return KmeansResult{Status::kmeans_failed, {}};

    std::vector<double> centres(gp);
    const std::vector<double> sd = deviations(p, cvar);
    kseed(data, rng, g, centres, cmean, cvar);
    return passes_and_para(kp, g, out, sd, centres, false);
}

}  // namespace torva

namespace torva {

std::vector<double> plus_deviations(int p, std::span<const double> cvar) {
    std::vector<double> sd(static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j)
        sd[static_cast<std::size_t>(j)] =
            cvar[j] > 0.0 ? std::sqrt(cvar[j]) : std::numeric_limits<double>::infinity();
    return sd;
}

void kseed_plus(const Data& data, Rng& rng, int g, std::span<double> centres,
                std::span<const double> cmean, const std::vector<double>& sd, int threads) {
    const int n = data.nind;
    const int p = data.natt;
    std::vector<double> nearest(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
    std::vector<double> dist(static_cast<std::size_t>(n));
    const int nblocks = sum_blocks(n);
    const int team = std::max(1, std::min(threads, nblocks));
    auto observation = [&](int i, double* to) {
        const double* xi = data.row(i);
        for (int j = 0; j < p; ++j) to[j] = (xi[j] - cmean[j]) / sd[static_cast<std::size_t>(j)];
    };
    int chosen = std::min(static_cast<int>(n * randnum(rng)), n - 1);
    for (int k = 0;; ++k) {
        double* ck = centres.data() + static_cast<std::size_t>(k) * p;
        observation(chosen, ck);
        if (k + 1 == g) break;
        // Squared distances to the new centre (blocks of observations on
        // the team), then to the nearest centre so far and their sum in
        // observation order.
        std::atomic<int> next{0};
        run_team(team, [&](int) {
            std::vector<double> z(static_cast<std::size_t>(p));
            for (int b; (b = next.fetch_add(1)) < nblocks;) {
                const int i1 = std::min(n, (b + 1) * kSumBlock);
                for (int i = b * kSumBlock; i < i1; ++i) {
                    observation(i, z.data());
                    double d = 0.0;
                    for (int j = 0; j < p; ++j) {
                        const double diff = z[static_cast<std::size_t>(j)] - ck[j];
                        d += diff * diff;
                    }
                    dist[static_cast<std::size_t>(i)] = d;
                }
            }
        });
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = dist[static_cast<std::size_t>(i)];
            double& near = nearest[static_cast<std::size_t>(i)];
            if (d < near) near = d;
            total += near;
        }
        const double u = randnum(rng);
        if (!(total > 0.0) || !std::isfinite(total)) {
            // Every observation sits on a centre: uniform.
            chosen = std::min(static_cast<int>(n * u), n - 1);
            continue;
        }
        const double target = u * total;
        double run = 0.0;
        chosen = -1;
        int last_positive = 0;
        for (int i = 0; i < n; ++i) {
            const double d = nearest[static_cast<std::size_t>(i)];
            if (d > 0.0) last_positive = i;
            run += d;
            if (run > target && d > 0.0) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0) chosen = last_positive;
    }
}

KmeansResult kmeans_plus(const KmeansProblem& kp, Rng& rng, int g, const KmeansStart& out) {
    const Data& data = kp.data;
    const std::span<double> mu = out.mu, tau = out.tau;
    const std::span<const double> cmean = kp.cmean, cvar = kp.cvar;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t gp = gu * static_cast<std::size_t>(p);
    std::fill(tau.begin(), tau.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * gu), 0.0);
    std::fill(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(gp), 0.0);
    if (n < 1) return KmeansResult{Status::kmeans_failed, {}};
    std::vector<double> centres(gp);
    const std::vector<double> sd = plus_deviations(p, cvar);
    kseed_plus(data, rng, g, centres, cmean, sd, work_threads(static_cast<double>(n) * p, n, kp.exec));
    return passes_and_para(kp, g, out, sd, centres, true);
}

KmeansLabels kmeans_plus_labels(const KmeansProblem& kp, Rng& rng, int g) {
    const Data& data = kp.data;
    const std::span<const double> cmean = kp.cmean, cvar = kp.cvar;
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t gp = static_cast<std::size_t>(g) * static_cast<std::size_t>(p);
    KmeansLabels out;
    std::vector<Note>& notes = out.notes;
    std::vector<int>& labels = out.labels;
    labels.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    if (n < 1) {
        out.status = Status::kmeans_failed;
        return out;
    }
    std::vector<double> centres(gp), acc(gp);
    const std::vector<double> sd = plus_deviations(p, cvar);
    kseed_plus(data, rng, g, centres, cmean, sd, work_threads(static_cast<double>(n) * p, n, kp.exec));
    PassWork w(n, g, p, kp.exec, false);
    assign_pass(data, centres, cmean, sd, acc, nullptr, w);
    if (const int code = further_passes(data, centres, cmean, sd, acc, w, notes)) out.status = static_cast<Status>(code);
    // Each observation to its nearest final centre.
    std::copy(acc.begin(), acc.end(), centres.begin());
    assign_pass(data, centres, cmean, sd, acc, nullptr, w);
    std::vector<int> count(static_cast<std::size_t>(g), 0);
    for (int i = 0; i < n; ++i) {
        labels[static_cast<std::size_t>(i)] = w.nearest[static_cast<std::size_t>(i)];
        ++count[static_cast<std::size_t>(w.nearest[static_cast<std::size_t>(i)])];
    }
    for (int k = 0; k < g; ++k)
        if (count[static_cast<std::size_t>(k)] == 0) out.status = Status::kmeans_failed;
    return out;
}

}  // namespace torva
