/*
 * Draws a synthetic data set from a mixture of factor models. makesample has rannt split the n
 * rows among components, then has mvng, through one mvnorm call per component, fill the errors and
 * then the factors, and adds loadings times factors to the errors. Both passes use the same sizes,
 * so a row has the same component in each, and rows come out grouped by component. One generator
 * runs through it all, so changing the order or number of draws changes the sample.
 */
#include "analyses/simulate.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "textio/units.h"

namespace torva {

std::vector<Note> makesample(const Model& model, Rng& rng, const SampleRequest& req, SampleOut out,
                             bool small_groups) {
    const int n = req.n, p = req.p, g = req.g;
    const std::span<const double> xd = req.xd, xb = req.xb;
    const std::span<double> y = out.y;
    const std::span<int> labels_out = out.labels_out;
    const int q = model.nattq;
    const std::size_t P = static_cast<std::size_t>(p);
    const std::size_t Q = static_cast<std::size_t>(q);

    // Full diagonal matrices D_i, one per component. The factors' identity
    // covariance is not formed: mvnorm draws from it directly (the same
    // numbers, without q x q matrices for many factors).
    std::vector<double> dfull;
    try {
        // This takes g x p x p doubles, 240,000 bytes for g = 3 and p = 100, and is requested
        // before the first draw, so a failure here leaves the generator and y as they were.
        dfull.assign(checked_size(g, checked_size(p, p)), 0.0);
    } catch (const std::bad_alloc&) {
        return {Note{true, false, (Record() << "EXIT: Not enough memery for YSTRVAR in MAKESAMPLE").str()}};
    }
    for (int i = 0; i < g; ++i) {
        const std::size_t I = static_cast<std::size_t>(i);
        // With p = 3, component 1 and k = 2, xd[5] lands at (3 + 2) * 3 + 2 = 17, the last
        // diagonal element of the second matrix.
        for (std::size_t k = 0; k < P; ++k) dfull[(I * P + k) * P + k] = xd[I * P + k];
    }

    std::vector<int> sizes(static_cast<std::size_t>(g), 0);
    int status = 0;
    std::vector<Note> notes = rannt(model.t, rng, n, g, sizes, status);
    if (status == 1 && !small_groups) return notes;

    std::vector<int> labels(static_cast<std::size_t>(n), 0);
    std::vector<double> e(checked_size(n, p), 0.0);
    std::vector<double> z(checked_size(n, q), 0.0);
    const std::vector<double> zero_means(checked_size(g + 1, q), 0.0);

    // A braced list is evaluated left to right, which fixes errors before factors in the random
    // stream. The second call rewrites labels with the same values.
    for (std::vector<Note> drawn : {mvng(rng, {g, p, std::span<const double>(model.xmu), dfull, sizes}, {e, labels}),
                                    mvng(rng, {g, q, zero_means, {}, sizes}, {z, labels})})
        notes.insert(notes.end(), drawn.begin(), drawn.end());

    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
        const std::size_t c = static_cast<std::size_t>(labels[j]);
        const double* ej = e.data() + j * P;
        const double* zj = z.data() + j * Q;
        double* yj = y.data() + j * P;
        for (std::size_t k = 0; k < P; ++k) {
            const double* b = xb.data() + (c * P + k) * Q;
            double v = ej[k];
            for (std::size_t l = 0; l < Q; ++l) v = v + zj[l] * b[l];
            yj[k] = v;
        }
    }
    if (!labels_out.empty()) std::copy(labels.begin(), labels.end(), labels_out.begin());
    return notes;
}

std::vector<Note> rannt(std::span<const double> t, Rng& rng, int n, int g, std::span<int> sizes, int& status) {
    status = 0;
    std::vector<Note> notes;
    std::vector<double> cum(static_cast<std::size_t>(g));
    double acc = 0.0;
    for (int i = 0; i < g; ++i) {
        acc = acc + t[static_cast<std::size_t>(i)];
        cum[static_cast<std::size_t>(i)] = acc;
        sizes[static_cast<std::size_t>(i)] = 0;
    }
    for (int j = 0; j < n; ++j) {
        // The strict comparison below puts a uniform equal to a boundary in the lower component:
        // with t = {0.3, 0.7}, u = 0.3 counts for component 0 and u = 0.31 for component 1.
        const double u = randnum(rng);
        // A uniform above the last cumulative proportion (rounding) goes to
        // the last component, so every draw is placed.
        int i = 0;
        while (i < g - 1 && u > cum[static_cast<std::size_t>(i)]) ++i;
        ++sizes[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < g; ++i) {
        // Just the first short component is reported, numbered from 1; sizes is already complete
        // for a caller that goes on regardless.
        if (sizes[static_cast<std::size_t>(i)] < 2) {
            status = 1;
            notes.push_back(Note{false, true, (Record() << "ERROR : Not enough points generated in group " << i + 1).str()});
            break;
        }
    }
    return notes;
}

std::vector<Note> mvng(Rng& rng, const DrawPlan& plan, DrawnRows out) {
    const int g = plan.g, m = plan.m;
    const std::span<const double> means = plan.means, covs = plan.covs;
    const std::span<const int> sizes = plan.sizes;
    const std::span<double> v = out.v;
    const std::span<int> labels = out.labels;
    std::size_t row = 0;
    const std::size_t M = static_cast<std::size_t>(m);
    std::vector<Note> notes;
    for (int i = 0; i < g; ++i) {
        const std::size_t count = static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)]);
        // With sizes {3, 2} and m = 2, component 1 starts at element 6 and gets 4, and labels[3]
        // and labels[4] become 1. An empty component draws nothing but still adds its note.
        notes.push_back(mvnorm(rng, static_cast<int>(count), m, i, means, covs, v.subspan(row * M, count * M)));
        for (std::size_t j = 0; j < count; ++j) labels[row + j] = i;
        row += count;
    }
    return notes;
}

// Each draw is the mean plus L z, with z independent standard normals and L factored afresh from
// component i's matrix on each call. A given matrix must be positive definite, since the factoring
// takes roots of its pivots and divides by them.
Note mvnorm(Rng& rng, int count, int m, int i, std::span<const double> means,
            std::span<const double> covs, std::span<double> w) {
    const std::size_t M = static_cast<std::size_t>(m);
    const double* mu = means.data() + static_cast<std::size_t>(i) * M;
    if (covs.empty()) {
        // The identity: its factor L is I, and L z sums to 0.0 + z[r] (the
        // other terms are zeros), which is how each value is formed here.
        double scratch = 0.0;
        for (std::size_t d = 0; d < static_cast<std::size_t>(count); ++d) {
            double* out = w.data() + d * M;
            for (std::size_t r = 0; r < M; ++r) norm(rng, out[r], scratch);
            for (std::size_t r = 0; r < M; ++r) out[r] = mu[r] + (0.0 + out[r]);
        }
        return Note{true, false, Record().str()};
    }
    const double* S = covs.data() + static_cast<std::size_t>(i) * M * M;
    auto sv = [&](std::size_t r, std::size_t c) { return S[r * M + c]; };

    // Lower-triangular L with L L' = S, row by row; no pivot test.
    std::vector<double> L(M * M, 0.0);
    // For S with rows (4, 2) and (2, 5), column 0 becomes 2 and 1, and the last pivot below is
    // sqrt(5 - 1) = 2.
    for (std::size_t r = 0; r < M; ++r) L[r * M] = sv(r, 0) / std::sqrt(sv(0, 0));
    for (std::size_t r = 1; r < M; ++r) {
        for (std::size_t c = 1; c < r; ++c) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum = sum + L[r * M + k] * L[c * M + k];
            // The divisor comes from an earlier row, as c < r, so rows must be filled in ascending
            // order.
            L[r * M + c] = (sv(r, c) - sum) / L[c * M + c];
        }
        double sum = 0.0;
        for (std::size_t k = 0; k < r; ++k) sum = sum + L[r * M + k] * L[r * M + k];
        L[r * M + r] = std::sqrt(sv(r, r) - sum);
    }

    std::vector<double> zv(M);
    double scratch = 0.0;
    for (std::size_t d = 0; d < static_cast<std::size_t>(count); ++d) {
        for (std::size_t r = 0; r < M; ++r) norm(rng, zv[r], scratch);
        double* out = w.data() + d * M;
        for (std::size_t r = 0; r < M; ++r) {
            double sum = 0.0;
            for (std::size_t k = 0; k <= r; ++k) sum = sum + L[r * M + k] * zv[k];
            out[r] = mu[r] + sum;
        }
    }
    return Note{true, false, Record().str()};
}

}  // namespace torva
