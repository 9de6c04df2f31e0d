/*
 * Gathers, in one pass over blocks of kSumBlock rows, the sums over observations that a low-rank
 * mixture fit works from. chunk_statistics leads the pass: estep_pass fills the posteriors, the t
 * weights and the projections, their product tau u becomes the weight, and accumulate turns
 * weights and projections into moment sums. For weights that come from elsewhere, project_members
 * or project forms the projections that accumulate takes as y. Workers draw blocks or panels from
 * an atomic counter and write disjoint parts of the output. merge then joins the statistics of
 * separate chunks of rows.
 */
#include "lowrank/statistics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "engine/block_sums.h"
#include "engine/team.h"
#include "engine/thread_team.h"
#include "numeric/lanes.h"

namespace torva::lowrank {
namespace {


// Variables per step of the accumulation kernel (two vectors) and at most
// per panel, a thread's unit of work: a block's rows of a panel (256 x 128
// doubles) stay in the second-level cache while every component and every
// eight columns of y are summed from them.
constexpr int kStepVars = 16;
// Must stay kStepVars times a power of two. accumulate halves it down to kStepVars, so every panel
// but the last is made of whole steps, and the same last p % 16 variables go to columns_tail at
// any width.
constexpr int kMaxPanel = 128;
// Columns of y a kernel takes at once: two vectors of sums each, as many as
// the registers hold (32 vectors with AVX-512: ten columns, q = 10 in one
// sweep of the rows). Any width gives the same sums.
#ifdef __AVX512F__
constexpr std::size_t kChunkCols = 10;
#else
// Must not exceed 10, the widest kernel columns_chunk has: its default case sums ten columns
// whatever count it is given.
constexpr std::size_t kChunkCols = 8;
#endif

// One component's sums over one block of rows: x and mu from the panel's
// first variable onwards, the sums' arrays of the component.
struct BlockColumns {
    // accumulate sets x and mu to variable 0 (x also to observation 0), and the kernels add the
    // absolute row j and variable kv themselves.
    const double* x = nullptr;   // row j0's first variable of the step
    const double* c = nullptr;   // n x g, column i
    const double* y = nullptr;   // n x g x k, or null
    const double* mu = nullptr;  // component i's means
    std::size_t p = 0, g = 0, k = 0, i = 0;
    // Absolute rows of the block, j1 excluded.
    std::int64_t j0 = 0, j1 = 0;
    // The three totals are shared by the whole team. A thread adds only to the variables of the
    // panel it has taken, so no element has two writers.
    double* r1 = nullptr;      // component i's (p)
    double* r2diag = nullptr;  // component i's (p)
    double* r2y = nullptr;     // component i's (p x k)
};

// Variables kv..kv+15 and columns f0..f0+F-1 of y: the block's sums from
// zero in row order (with First also those of r1 and r2diag), then added
// to the totals.
template <int F, bool First>
void columns_kernel(const BlockColumns& b, std::size_t kv, std::size_t f0) {
    // An array of length 0 is not allowed in standard C++, so F = 0 keeps one unused element.
    v8 s0[F > 0 ? F : 1] = {}, s1[F > 0 ? F : 1] = {};
    v8 q0 = {}, q1 = {}, e0 = {}, e1 = {};
    const v8 m0 = load8(b.mu + kv), m1 = load8(b.mu + kv + 8);
    for (std::int64_t j = b.j0; j < b.j1; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        const double cj = b.c[ju * b.g + b.i];
        // A row without weight adds nothing, and its y is not read. project_members relies on this
        // when it leaves such rows of y at 0.
        if (cj == 0.0) continue;
        const double* xj = b.x + ju * b.p + kv;
        const v8 r0 = load8(xj) - m0, r1 = load8(xj + 8) - m1;
        const v8 c0 = cj * r0, c1 = cj * r1;
        // First is a template constant, true for a single chunk of columns per step. Were it true
        // for each chunk, r1 and r2diag would be counted once per chunk.
        if (First) {
            q0 += c0;
            q1 += c1;
            e0 += c0 * r0;
            e1 += c1 * r1;
        }
        // With weight 0.5, x = 3, mean 1 and y = 4: r = 2 and c r = 1, so r1 gains 1, r2diag gains
        // 2 and r2y gains 4.
        if constexpr (F > 0) {
            const double* yj = b.y + (ju * b.g + b.i) * b.k + f0;
            #pragma GCC unroll 8
            for (int f = 0; f < F; ++f) {
                s0[f] += c0 * yj[f];
                s1[f] += c1 * yj[f];
            }
        }
    }
    // The totals are touched once per block. Adding rows to them directly would change the
    // rounding, and the digits would no longer match a sum formed block by block.
    if (First) {
        store8(b.r1 + kv, load8(b.r1 + kv) + q0);
        store8(b.r1 + kv + 8, load8(b.r1 + kv + 8) + q1);
        store8(b.r2diag + kv, load8(b.r2diag + kv) + e0);
        store8(b.r2diag + kv + 8, load8(b.r2diag + kv + 8) + e1);
    }
    #pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
        for (std::size_t v = 0; v < 8; ++v) {
            // r2y is stored by variable, then column, while a vector holds eight variables of one
            // column, so its lanes are scattered singly. With k = 10, kv = 16, v = 3 and column 2
            // the element is 19 * 10 + 2 = 192.
            b.r2y[(kv + v) * b.k + f0 + static_cast<std::size_t>(f)] += s0[f][v];
            b.r2y[(kv + 8 + v) * b.k + f0 + static_cast<std::size_t>(f)] += s1[f][v];
        }
}

// Turns the run-time column count into a template argument, so each kernel's inner loop has a
// fixed length. Case 0 is reached when k = 0 and still sums r1 and r2diag.
template <bool First>
void columns_chunk(int cols, const BlockColumns& b, std::size_t kv, std::size_t f0) {
    switch (cols) {
        case 0: columns_kernel<0, First>(b, kv, f0); break;
        case 1: columns_kernel<1, First>(b, kv, f0); break;
        case 2: columns_kernel<2, First>(b, kv, f0); break;
        case 3: columns_kernel<3, First>(b, kv, f0); break;
        case 4: columns_kernel<4, First>(b, kv, f0); break;
        case 5: columns_kernel<5, First>(b, kv, f0); break;
        case 6: columns_kernel<6, First>(b, kv, f0); break;
        case 7: columns_kernel<7, First>(b, kv, f0); break;
        case 8: columns_kernel<8, First>(b, kv, f0); break;
        case 9: columns_kernel<9, First>(b, kv, f0); break;
        default: columns_kernel<10, First>(b, kv, f0); break;
    }
}

// Variables kv..kv+w-1 (fewer than a step) the plain way, the same sums.
void columns_tail(const BlockColumns& b, std::size_t kv, std::size_t w) {
    // Each variable has a row of k + 2 block sums: first that of r1, then that of r2diag, then the
    // k columns of r2y. They start from zero for each block, as in columns_kernel.
    std::vector<double> part(w * (b.k + 2), 0.0);
    const std::size_t stride = b.k + 2;
    for (std::int64_t j = b.j0; j < b.j1; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        const double cj = b.c[ju * b.g + b.i];
        if (cj == 0.0) continue;
        const double* xj = b.x + ju * b.p + kv;
        // y may be null when k = 0, so no address is formed from it then.
        const double* yj = b.k > 0 ? b.y + (ju * b.g + b.i) * b.k : nullptr;
        for (std::size_t v = 0; v < w; ++v) {
            const double r = xj[v] - b.mu[kv + v];
            const double cr = cj * r;
            double* at = part.data() + v * stride;
            at[0] += cr;
            at[1] += cr * r;
            for (std::size_t l = 0; l < b.k; ++l) at[2 + l] += cr * yj[l];
        }
    }
    for (std::size_t v = 0; v < w; ++v) {
        const double* at = part.data() + v * stride;
        b.r1[kv + v] += at[0];
        b.r2diag[kv + v] += at[1];
        for (std::size_t l = 0; l < b.k; ++l) b.r2y[(kv + v) * b.k + l] += at[2 + l];
    }
}

}  // namespace

// Team size for a pass over n observations. A positive request is capped by the number of blocks,
// since a further thread would find none: 8 threads over 3 blocks give 3. A request of 0 or less
// leaves the choice to work_threads, from the estimated work. n is clamped because the block count
// is taken from an int.
int pass_threads(int threads, double work, std::int64_t n) {
    const int blocks = sum_blocks(static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max())));
    if (threads > 0) return std::max(1, std::min(threads, blocks));
    return work_threads(work, static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max())),
                        Execution{threads});
}

// Works block by block: block_products and block_distances give each component's distance delta
// (and rg if asked), log_density turns it into lf, and posteriors turns a row of lf into tau and
// its log-likelihood. Rows of post are written in place, while sums go to the block's own part.
// The moment sums r1, r2diag and r2gamma of s are left as they were; chunk_statistics sets them.
void estep_pass(const Model& m, const MixtureTerms& t, const Rows& rows, bool with_rg, Statistics& s,
                Posterior& post) {
    const double* x = rows.x;
    const std::int64_t n = rows.n;
    const int g = m.g, p = m.p, q = m.q;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      qu = static_cast<std::size_t>(q);
    const std::size_t nn = static_cast<std::size_t>(n);
    post.tau.assign(nn * gu, 0.0);
    // Without t components u stays 1, so callers can form tau u for either family without a case
    // of their own.
    post.u.assign(nn * gu, 1.0);
    post.rg.assign(with_rg ? nn * gu * qu : 0, 0.0);
    const bool tdist = m.t();
    // Block sums: log-likelihood, zero densities, then tau_sum, weight, tlog.
    const std::size_t width = 2 + 3 * gu;
    const int nthreads = pass_threads(rows.threads, static_cast<double>(n) * g * p * (q + 1), n);
    const BlockProducts products = distance_products(m, t);
    // One scratch per thread, indexed by the thread number block_sums passes in, so its length
    // must match the team size given there.
    std::vector<ProductScratch> scratch(static_cast<std::size_t>(nthreads));
    BlockSums bs;
    bs.size(width, nthreads);
    block_sums(
        nthreads, static_cast<int>(n), bs,
        [&](int thread, int j0, int nb, double* part) {
            ProductScratch& sc = scratch[static_cast<std::size_t>(thread)];
            block_products(products, x + static_cast<std::size_t>(j0) * pu, nb, sc);
            std::vector<double> lf(gu), delta(gu);
            block_distances(t, g, q, sc, nb, with_rg ? post.rg.data() + static_cast<std::size_t>(j0) * gu * qu : nullptr,
                            sc.delta);
            for (int jj = 0; jj < nb; ++jj) {
                const std::size_t j = static_cast<std::size_t>(j0 + jj), ju = static_cast<std::size_t>(jj);
                for (int i = 0; i < g; ++i) {
                    const std::size_t iu = static_cast<std::size_t>(i);
                    // Distances are stored by component with a fixed stride of kSumBlock, even in
                    // a short last block: component 2, row 5 is at 2 * kSumBlock + 5.
                    delta[iu] = sc.delta[iu * kSumBlock + ju];
                    lf[iu] = log_density(m, t, i, delta[iu]);
                }
                double* tau = post.tau.data() + j * gu;
                double* u = post.u.data() + j * gu;
                double ll = 0.0;
                // A false return marks a row of zero density. It is counted in part[1] and left
                // out of the log-likelihood, but the loop below still adds the tau it was given.
                if (posteriors(m, lf.data(), tau, ll)) {
                    part[0] += ll;
                } else {
                    part[1] += 1.0;
                }
                for (std::size_t i = 0; i < gu; ++i) {
                    // Far observations are weighed down. With nu = 4 and p = 6, delta = 1 gives u
                    // = 10 / 5 = 2, and delta = 16 gives 10 / 20 = 0.5.
                    if (tdist) u[i] = (m.nu[i] + p) / (delta[i] + m.nu[i]);
                    part[2 + i] += tau[i];
                    if (tdist) {
                        part[2 + gu + i] += tau[i] * u[i];
                        // This is the sum update_nu takes as tlog. It has to use the same nu and
                        // delta as u itself, which is why it is formed here and not after the
                        // update.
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
    // Layout for g = 2, width 8: log-likelihood at 0, zero densities at 1, tau_sum at 2 and 3,
    // weight at 4 and 5, tlog at 6 and 7. The offsets here must follow those used in the block
    // function.
    s.tau_sum.assign(bs.total.begin() + 2, bs.total.begin() + 2 + static_cast<std::ptrdiff_t>(gu));
    if (tdist) {
        s.weight.assign(bs.total.begin() + 2 + static_cast<std::ptrdiff_t>(gu),
                        bs.total.begin() + 2 + 2 * static_cast<std::ptrdiff_t>(gu));
        s.tlog.assign(bs.total.begin() + 2 + 2 * static_cast<std::ptrdiff_t>(gu), bs.total.end());
    } else {
        // With every u = 1 the products tau u are tau itself.
        s.weight = s.tau_sum;
        // Kept at length g, so that merge adds it like the other sums.
        s.tlog.assign(gu, 0.0);
    }
}

// Splits the work by variables, not observations: a panel's totals belong to one thread, which
// visits the blocks in ascending order. That needs no copies of the p x k sums per thread and no
// final reduction, and fixes the order of the additions whatever the team size. With k = 0, y may
// be null and r2y comes out empty.
void accumulate(const Centred& a, const Weighting& wt, WeightedSums& out) {
    const int g = a.g, p = a.p, k = wt.k;
    const std::int64_t n = a.rows.n;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      ku = static_cast<std::size_t>(k);
    out.r1.assign(gu * pu, 0.0);
    out.r2diag.assign(gu * pu, 0.0);
    out.r2y.assign(gu * pu * ku, 0.0);
    const int team = pass_threads(a.rows.threads, static_cast<double>(n) * g * p * (k + 2), n);
    // Panels as wide as leaves two for each thread (each variable's sums are
    // the same whatever panel it falls in).
    int width = kMaxPanel;
    while (width > kStepVars && (p + width - 1) / width < 2 * team) width /= 2;
    // For p = 200 and a team of 2, width 128 gives 2 panels, fewer than 4, so it is halved to 64.
    // That gives 4 panels, the last with 200 - 192 = 8 variables.
    const int panels = (p + width - 1) / width;
    const int nthreads = std::min(panels, team);
    const std::int64_t nblocks = n <= 0 ? 0 : (n - 1) / kSumBlock + 1;
    std::atomic<int> next{0};
    run_team(nthreads, [&](int) {
        for (;;) {
            const int panel = next.fetch_add(1);
            if (panel >= panels) break;
            const std::size_t k0 = static_cast<std::size_t>(panel) * static_cast<std::size_t>(width);
            const std::size_t w = std::min(static_cast<std::size_t>(width), pu - k0);
            // Rounded down to whole steps: 40 variables give 32 for the kernels and leave 8 to
            // columns_tail.
            const std::size_t steps = w / kStepVars * kStepVars;
            for (std::int64_t blk = 0; blk < nblocks; ++blk) {
                // The next block's rows of the panel, weights and (where
                // weighed) y into the second-level cache, a block's work
                // ahead: the kernels read only the rows a component weighs,
                // too few and too far apart for the memory's streams to follow.
                if (blk + 1 < nblocks) {
                    const std::int64_t n1 = std::min<std::int64_t>(n, (blk + 2) * kSumBlock);
                    for (std::int64_t j = (blk + 1) * kSumBlock; j < n1; ++j) {
                        const std::size_t ju = static_cast<std::size_t>(j);
                        const double* xj = a.rows.x + ju * pu + k0;
                        // Eight doubles fill a 64-byte cache line, hence the stride. The arguments
                        // 0 and 2 ask for a read with moderate locality.
                        for (std::size_t v = 0; v < w; v += 8) __builtin_prefetch(xj + v, 0, 2);
                        const double* cj = wt.c + ju * gu;
                        __builtin_prefetch(cj, 0, 2);
                        __builtin_prefetch(cj + gu - 1, 0, 2);
                        if (wt.y == nullptr) continue;
                        for (std::size_t i = 0; i < gu; ++i) {
                            if (cj[i] == 0.0) continue;
                            const double* yj = wt.y + (ju * gu + i) * ku;
                            for (std::size_t l = 0; l < ku; l += 8) __builtin_prefetch(yj + l, 0, 2);
                            // A row of y need not start on a cache line, so its end can lie on one
                            // the loop missed. With k = 10 and a start at the eighth double of a
                            // line, l = 0 and 8 touch two lines, and the last element is on a
                            // third.
                            __builtin_prefetch(yj + ku - 1, 0, 2);
                        }
                    }
                }
                // Components run inside the block, so the rows brought into cache for the first
                // serve the others too.
                for (std::size_t i = 0; i < gu; ++i) {
                    BlockColumns b;
                    b.x = a.rows.x;
                    b.c = wt.c;
                    b.y = wt.y;
                    b.mu = a.mu + i * pu;
                    b.p = pu;
                    b.g = gu;
                    b.k = ku;
                    b.i = i;
                    b.j0 = blk * kSumBlock;
                    b.j1 = std::min<std::int64_t>(n, (blk + 1) * kSumBlock);
                    b.r1 = out.r1.data() + i * pu;
                    b.r2diag = out.r2diag.data() + i * pu;
                    b.r2y = out.r2y.data() + i * pu * ku;
                    for (std::size_t kv = k0; kv < k0 + steps; kv += kStepVars) {
                        // kChunkCols columns of y at a time; r1 and r2diag with the first.
                        std::size_t f0 = 0;
                        // The body must run once even when k = 0, or r1 and r2diag would stay
                        // zero; hence the test at the end. It also keeps ku - f0 from wrapping
                        // below zero. With k = 18 and chunks of eight the widths are 8, 8 and 2.
                        do {
                            const int cols = static_cast<int>(std::min<std::size_t>(kChunkCols, ku - f0));
                            if (f0 == 0)
                                columns_chunk<true>(cols, b, kv, f0);
                            else
                                columns_chunk<false>(cols, b, kv, f0);
                            f0 += kChunkCols;
                        } while (f0 < ku);
                    }
                    if (steps < w) columns_tail(b, k0 + steps, w - steps);
                }
            }
        }
    });
}

namespace {

// Columns of V a step of member_rows takes (three vectors of eight).
constexpr int kMemberChunks = 3;

// out_o[l] = sum_k (x_o[k] - mu[k]) vp[k kpad + l] for four rows x_o and the
// C * 8 columns from vp on, each sum over the variables in order from 0.
template <int C>
void member_rows(const double* const* xr, const double* mu, const double* vp, std::size_t kpad, std::size_t p,
                 double (*out)[kMemberChunks * 8]) {
    // One array of sums per row, so each vector of V is loaded once and used for four rows.
    v8 a0[C] = {}, a1[C] = {}, a2[C] = {}, a3[C] = {};
    for (std::size_t kk = 0; kk < p; ++kk) {
        const double m = mu[kk];
        const double r0 = xr[0][kk] - m, r1 = xr[1][kk] - m, r2 = xr[2][kk] - m, r3 = xr[3][kk] - m;
        const double* vk = vp + kk * kpad;
        for (int c = 0; c < C; ++c) {
            // Reads whole vectors, so kpad must be a multiple of eight and at least the columns
            // asked for.
            const v8 v = load8(vk + 8 * c);
            a0[c] += r0 * v;
            a1[c] += r1 * v;
            a2[c] += r2 * v;
            a3[c] += r3 * v;
        }
    }
    for (int c = 0; c < C; ++c) {
        store8(out[0] + 8 * c, a0[c]);
        store8(out[1] + 8 * c, a1[c]);
        store8(out[2] + 8 * c, a2[c]);
        store8(out[3] + 8 * c, a3[c]);
    }
}

}  // namespace

// Fills y only where the weight is not 0 and leaves 0 elsewhere, which saves most of the work when
// each observation belongs to few components. The weights passed here should have the same zeros
// as those given to accumulate, whose kernels read y wherever their weight is not 0.
void project_members(const Centred& about, const double* w, const Projection& proj, std::vector<double>& y) {
    const int g = about.g, p = about.p, k = proj.k, threads = about.rows.threads;
    const double* mu = about.mu;
    const double* x = about.rows.x;
    const std::int64_t n = about.rows.n;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      ku = static_cast<std::size_t>(k);
    y.assign(static_cast<std::size_t>(n) * gu * ku, 0.0);
    if (k <= 0) return;
    // V_i with its rows padded to whole vectors (zeros beyond k).
    const std::size_t kpad = (ku + 7) / 8 * 8;
    const std::size_t nv = proj.shared ? 1 : gu;
    // The padding lets the last vector of a row be loaded whole: k = 10 gives rows of 16 with six
    // zeros. A shared V is stored once.
    std::vector<double> vpad(nv * pu * kpad, 0.0);
    for (std::size_t i = 0; i < nv; ++i)
        for (std::size_t kk = 0; kk < pu; ++kk)
            std::copy_n(proj.v + (i * pu + kk) * ku, ku, vpad.data() + (i * pu + kk) * kpad);
    const std::int64_t nblocks = n <= 0 ? 0 : (n - 1) / kSumBlock + 1;
    // The estimate has no factor g: it counts one component per observation.
    const int nthreads = pass_threads(threads, static_cast<double>(n) * p * k, n);
    std::atomic<std::int64_t> next{0};
    run_team(nthreads, [&](int) {
        std::vector<std::int64_t> members;
        double out[4][kMemberChunks * 8];
        for (;;) {
            const std::int64_t b = next.fetch_add(1);
            if (b >= nblocks) break;
            const std::int64_t j0 = b * kSumBlock, j1 = std::min<std::int64_t>(n, (b + 1) * kSumBlock);
            for (std::size_t i = 0; i < gu; ++i) {
                // Listing the block's weighed rows first lets them be taken in fours though they
                // lie apart in x.
                members.clear();
                for (std::int64_t j = j0; j < j1; ++j)
                    if (w[static_cast<std::size_t>(j) * gu + i] != 0.0) members.push_back(j);
                const double* mi = mu + i * pu;
                const double* vi = vpad.data() + (proj.shared ? 0 : i) * pu * kpad;
                for (std::size_t m0 = 0; m0 < members.size(); m0 += 4) {
                    const std::size_t rows = std::min<std::size_t>(4, members.size() - m0);
                    // A short step repeats its last row (its products unused).
                    const double* xr[4];
                    // With 10 members the last group starts at 8 and takes members 8, 9, 9, 9, so
                    // member_rows has four valid rows and two results are dropped.
                    for (std::size_t o = 0; o < 4; ++o)
                        xr[o] = x + static_cast<std::size_t>(members[m0 + std::min(o, rows - 1)]) * pu;
                    for (std::size_t l0 = 0; l0 < ku; l0 += kMemberChunks * 8) {
                        // For k = 30 the first step takes 24 columns in three vectors. The second
                        // takes the other 6 in one vector, whose two padding columns are not
                        // copied out.
                        const std::size_t cols = std::min<std::size_t>(kMemberChunks * 8, ku - l0);
                        const int chunks = static_cast<int>((cols + 7) / 8);
                        if (chunks == 3) member_rows<3>(xr, mi, vi + l0, kpad, pu, out);
                        else if (chunks == 2) member_rows<2>(xr, mi, vi + l0, kpad, pu, out);
                        else member_rows<1>(xr, mi, vi + l0, kpad, pu, out);
                        for (std::size_t o = 0; o < rows; ++o)
                            std::copy_n(out[o], cols,
                                        y.data() + (static_cast<std::size_t>(members[m0 + o]) * gu + i) * ku + l0);
                    }
                }
            }
        }
    });
}

// Forms y for every observation and component, whatever the weights, with the same block_products
// that estep_pass uses. Each thread keeps its own scratch and writes only the rows of y of the
// blocks it has drawn.
void project(const Centred& a, const Projection& pr, std::vector<double>& y) {
    const int g = a.g, p = a.p, k = pr.k;
    const std::int64_t n = a.rows.n;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      ku = static_cast<std::size_t>(k);
    y.assign(static_cast<std::size_t>(n) * gu * ku, 0.0);
    const int nthreads = pass_threads(a.rows.threads, static_cast<double>(n) * g * p * k, n);
    const std::int64_t nblocks = n <= 0 ? 0 : (n - 1) / kSumBlock + 1;
    BlockProducts products;
    products.g = g;
    products.p = p;
    products.k = k;
    products.mu = a.mu;
    // block_products takes one V per component, so a shared V is passed as g equal pointers.
    for (std::size_t i = 0; i < gu; ++i) products.v.push_back(pr.v + (pr.shared ? 0 : i) * pu * ku);
    std::atomic<std::int64_t> next{0};
    run_team(nthreads, [&](int) {
        ProductScratch sc;
        for (;;) {
            const std::int64_t b = next.fetch_add(1);
            if (b >= nblocks) break;
            const std::size_t j0 = static_cast<std::size_t>(b) * kSumBlock;
            const std::size_t nb = std::min(static_cast<std::size_t>(n) - j0, static_cast<std::size_t>(kSumBlock));
            block_products(products, a.rows.x + j0 * pu, static_cast<int>(nb), sc);
            for (std::size_t jj = 0; jj < nb; ++jj)
                for (std::size_t i = 0; i < gu; ++i) {
                    double* yj = y.data() + ((j0 + jj) * gu + i) * ku;
                    // Products lie column by column with stride kSumBlock and are turned here into
                    // rows of y. For k = 3, component 2, column 1 is read from column 2 * 3 + 1 =
                    // 7.
                    for (std::size_t l = 0; l < ku; ++l) yj[l] = sc.prod[(i * ku + l) * kSumBlock + jj];
                }
        }
    });
}

void chunk_statistics(const Model& m, const MixtureTerms& t, const double* x, std::int64_t n, int threads,
                      Statistics& s, Posterior& post) {
    const Rows rows{x, n, threads};
    // Has to come first, and with rg: the weights c and the y of accumulate are both taken from
    // post.
    estep_pass(m, t, rows, true, s, post);
    const std::size_t cells = post.tau.size();
    std::vector<double> c(cells);
    for (std::size_t e = 0; e < cells; ++e) c[e] = post.tau[e] * post.u[e];
    WeightedSums sums;
    // The deviations are taken about the means of m, the model the posteriors came from, so r1
    // measures the shift from those means and not the means themselves.
    accumulate(Centred{rows, m.g, m.p, m.means.data()}, Weighting{c.data(), post.rg.data(), m.q}, sums);
    s.r1 = std::move(sums.r1);
    s.r2diag = std::move(sums.r2diag);
    s.r2gamma = std::move(sums.r2y);
}

// An empty tau_sum marks a target that has no sums yet. It takes the chunk's sums and sizes whole,
// and a count it already holds is kept: 100 before and a chunk of 50 give 150. Floating-point sums
// depend on their order, so equal digits need the chunks merged in the same order.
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
        // Stops at the shorter array, so sums the chunk lacks leave those of into unchanged.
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
