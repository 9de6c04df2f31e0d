#include "lowrank/statistics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/block_sums.h"
#include "engine/team.h"
#include "engine/thread_team.h"

namespace torva::lowrank {
namespace {

// Variables per panel of an accumulation: a panel's block partial sums
// (g x width x (k + 2) doubles) stay in the first-level cache.
constexpr int kPanel = 32;

}  // namespace

int pass_threads(int threads, double work, std::int64_t n) {
    const int blocks = sum_blocks(static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max())));
    if (threads > 0) return std::max(1, std::min(threads, blocks));
    return work_threads(work, static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max())),
                        Execution{threads});
}

void estep_pass(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, bool with_rg, int threads,
                Statistics& s, Posterior& post) {
    const int g = m.g, p = m.p, q = m.q;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      qu = static_cast<std::size_t>(q);
    const std::size_t nn = static_cast<std::size_t>(n);
    post.tau.assign(nn * gu, 0.0);
    post.u.assign(nn * gu, 1.0);
    post.rg.assign(with_rg ? nn * gu * qu : 0, 0.0);
    const bool tdist = m.t();
    // Block sums: log-likelihood, zero densities, then tau_sum, weight, tlog.
    const std::size_t width = 2 + 3 * gu;
    const int nthreads = pass_threads(threads, static_cast<double>(n) * g * p * (q + 1), n);
    BlockSums bs;
    bs.size(width, nthreads);
    block_sums(
        nthreads, static_cast<int>(n), bs,
        [&](int, int j0, int nb, double* part) {
            std::vector<double> lf(gu), delta(gu), scratch(2 * qu + 2);
            for (int jj = 0; jj < nb; ++jj) {
                const std::size_t j = static_cast<std::size_t>(j0 + jj);
                const double* xj = x + j * pu;
                for (int i = 0; i < g; ++i) {
                    double* rg = with_rg ? post.rg.data() + (j * gu + static_cast<std::size_t>(i)) * qu : nullptr;
                    delta[static_cast<std::size_t>(i)] = distance(m, t, i, xj, rg, scratch.data());
                    lf[static_cast<std::size_t>(i)] = log_density(m, t, i, delta[static_cast<std::size_t>(i)]);
                }
                double* tau = post.tau.data() + j * gu;
                double* u = post.u.data() + j * gu;
                double ll = 0.0;
                if (posteriors(m, lf.data(), tau, ll)) {
                    part[0] += ll;
                } else {
                    part[1] += 1.0;
                }
                for (std::size_t i = 0; i < gu; ++i) {
                    if (tdist) u[i] = (m.nu[i] + p) / (delta[i] + m.nu[i]);
                    part[2 + i] += tau[i];
                    if (tdist) {
                        part[2 + gu + i] += tau[i] * u[i];
                        part[2 + 2 * gu + i] += tau[i] * (std::log(u[i]) - u[i]);
                    }
                }
            }
        },
        AddAll{width});
    s.g = g;
    s.p = p;
    s.q = q;
    s.count = n;
    s.log_likelihood = bs.total[0];
    s.zero_density = static_cast<std::int64_t>(bs.total[1]);
    s.tau_sum.assign(bs.total.begin() + 2, bs.total.begin() + 2 + static_cast<std::ptrdiff_t>(gu));
    if (tdist) {
        s.weight.assign(bs.total.begin() + 2 + static_cast<std::ptrdiff_t>(gu),
                        bs.total.begin() + 2 + 2 * static_cast<std::ptrdiff_t>(gu));
        s.tlog.assign(bs.total.begin() + 2 + 2 * static_cast<std::ptrdiff_t>(gu), bs.total.end());
    } else {
        // With every u = 1 the products tau u are tau itself.
        s.weight = s.tau_sum;
        s.tlog.assign(gu, 0.0);
    }
}

void accumulate(int g, int p, const double* mu, const double* x, std::int64_t n, const double* c, const double* y,
                int k, int threads, std::vector<double>& r1, std::vector<double>& r2diag, std::vector<double>& r2y) {
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      ku = static_cast<std::size_t>(k);
    r1.assign(gu * pu, 0.0);
    r2diag.assign(gu * pu, 0.0);
    r2y.assign(gu * pu * ku, 0.0);
    const int panels = (p + kPanel - 1) / kPanel;
    const int nthreads = std::min(panels, pass_threads(threads, static_cast<double>(n) * g * p * (k + 2), n));
    const std::int64_t nblocks = n <= 0 ? 0 : (n - 1) / kSumBlock + 1;
    std::atomic<int> next{0};
    run_team(nthreads, [&](int) {
        const std::size_t stride = ku + 2;
        std::vector<double> part(gu * kPanel * stride);
        for (;;) {
            const int panel = next.fetch_add(1);
            if (panel >= panels) break;
            const int k0 = panel * kPanel;
            const int w = std::min(kPanel, p - k0);
            const std::size_t wu = static_cast<std::size_t>(w);
            for (std::int64_t b = 0; b < nblocks; ++b) {
                std::fill(part.begin(), part.end(), 0.0);
                const std::int64_t j1 = std::min<std::int64_t>(n, (b + 1) * kSumBlock);
                for (std::int64_t j = b * kSumBlock; j < j1; ++j) {
                    const std::size_t ju = static_cast<std::size_t>(j);
                    const double* xj = x + ju * pu + static_cast<std::size_t>(k0);
                    for (std::size_t i = 0; i < gu; ++i) {
                        const double cj = c[ju * gu + i];
                        if (cj == 0.0) continue;
                        const double* mi = mu + i * pu + static_cast<std::size_t>(k0);
                        const double* yj = y + (ju * gu + i) * ku;
                        double* pi = part.data() + i * kPanel * stride;
                        for (std::size_t v = 0; v < wu; ++v) {
                            const double r = xj[v] - mi[v];
                            const double cr = cj * r;
                            double* at = pi + v * stride;
                            at[0] += cr;
                            at[1] += cr * r;
                            for (std::size_t l = 0; l < ku; ++l) at[2 + l] += cr * yj[l];
                        }
                    }
                }
                for (std::size_t i = 0; i < gu; ++i) {
                    const double* pi = part.data() + i * kPanel * stride;
                    for (std::size_t v = 0; v < wu; ++v) {
                        const std::size_t kk = i * pu + static_cast<std::size_t>(k0) + v;
                        const double* at = pi + v * stride;
                        r1[kk] += at[0];
                        r2diag[kk] += at[1];
                        double* ry = r2y.data() + kk * ku;
                        for (std::size_t l = 0; l < ku; ++l) ry[l] += at[2 + l];
                    }
                }
            }
        }
    });
}

void project(int g, int p, const double* mu, const double* x, std::int64_t n, const double* v, bool shared, int k,
             int threads, std::vector<double>& y) {
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      ku = static_cast<std::size_t>(k);
    y.assign(static_cast<std::size_t>(n) * gu * ku, 0.0);
    const int nthreads = pass_threads(threads, static_cast<double>(n) * g * p * k, n);
    const std::int64_t nblocks = n <= 0 ? 0 : (n - 1) / kSumBlock + 1;
    std::atomic<std::int64_t> next{0};
    run_team(nthreads, [&](int) {
        for (;;) {
            const std::int64_t b = next.fetch_add(1);
            if (b >= nblocks) break;
            const std::int64_t j1 = std::min<std::int64_t>(n, (b + 1) * kSumBlock);
            for (std::int64_t j = b * kSumBlock; j < j1; ++j) {
                const std::size_t ju = static_cast<std::size_t>(j);
                const double* xj = x + ju * pu;
                for (std::size_t i = 0; i < gu; ++i) {
                    const double* mi = mu + i * pu;
                    const double* vi = v + (shared ? 0 : i) * pu * ku;
                    double* yj = y.data() + (ju * gu + i) * ku;
                    for (std::size_t kk = 0; kk < pu; ++kk) {
                        const double r = xj[kk] - mi[kk];
                        const double* vk = vi + kk * ku;
                        for (std::size_t l = 0; l < ku; ++l) yj[l] += r * vk[l];
                    }
                }
            }
        }
    });
}

void chunk_statistics(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, int threads,
                      Statistics& s, Posterior& post) {
    estep_pass(m, t, x, n, true, threads, s, post);
    const std::size_t cells = post.tau.size();
    std::vector<double> c(cells);
    for (std::size_t e = 0; e < cells; ++e) c[e] = post.tau[e] * post.u[e];
    accumulate(m.g, m.p, m.means.data(), x, n, c.data(), post.rg.data(), m.q, threads, s.r1, s.r2diag, s.r2gamma);
}

void merge(Statistics& into, const Statistics& chunk) {
    if (into.tau_sum.empty()) {
        const std::int64_t count = into.count;
        into = chunk;
        into.count += count;
        return;
    }
    into.count += chunk.count;
    into.zero_density += chunk.zero_density;
    into.log_likelihood += chunk.log_likelihood;
    auto add = [](std::vector<double>& a, const std::vector<double>& b) {
        for (std::size_t e = 0; e < a.size() && e < b.size(); ++e) a[e] += b[e];
    };
    add(into.tau_sum, chunk.tau_sum);
    add(into.weight, chunk.weight);
    add(into.tlog, chunk.tlog);
    add(into.r1, chunk.r1);
    add(into.r2diag, chunk.r2diag);
    add(into.r2gamma, chunk.r2gamma);
}

}  // namespace torva::lowrank
