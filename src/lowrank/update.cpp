/*
 * Turns the summed statistics of one pass into the next model, in an order where each stage feeds
 * the following one. New proportions and mean shifts come first; the shifts then move the
 * second-moment sums from the old means to the new ones, and the factor step solves a q x q system
 * on the result. Sharing of D, the floors and the copying of shared matrices come last. The output
 * model is written in place along the way, so after a status other than success it holds a mixture
 * of old and new values.
 */
#include "lowrank/update.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "lowrank/nu_update.h"

namespace torva::lowrank {
namespace {

// Inverse of a symmetric positive definite q x q matrix a (full, row-major)
// by its Cholesky factor; false when it is not positive definite.
bool spd_inverse(int q, std::vector<double>& a) {
    const std::size_t n = static_cast<std::size_t>(q);
    std::vector<double> l(n * n, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
            // Only the lower triangle of a is read. For rows (4, 2) and (2, 5), L has the rows (2)
            // and (1, 2).
            double sum = a[r * n + c];
            for (std::size_t k = 0; k < c; ++k) sum -= l[r * n + k] * l[c * n + k];
            if (r == c) {
                // Written as a negated comparison so that a NaN pivot is rejected along with zero
                // and negative ones.
                if (!(sum > 0.0)) return false;
                l[r * n + r] = std::sqrt(sum);
            } else {
                l[r * n + c] = sum / l[c * n + c];
            }
        }
    // L^-1 column by column, then A^-1 = L^-T L^-1.
    std::vector<double> li(n * n, 0.0);
    // Forward substitution against unit vectors. It starts at r = c because the inverse of a lower
    // triangular matrix is lower triangular too; entries above stay zero.
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t r = c; r < n; ++r) {
            double sum = r == c ? 1.0 : 0.0;
            for (std::size_t k = c; k < r; ++k) sum -= l[r * n + k] * li[k * n + c];
            li[r * n + c] = sum / l[r * n + r];
        }
    }
    // a is overwritten only from here on, so a failed factorisation leaves it as it came. The sum
    // starts at k = r, the larger index, since li[k, r] is zero for smaller k.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
            double sum = 0.0;
            for (std::size_t k = r; k < n; ++k) sum += li[k * n + r] * li[k * n + c];
            a[r * n + c] = sum;
            a[c * n + r] = sum;
        }
    return true;
}

}  // namespace

Outcome factor_step(const FactorInput& in, double* bnew, double* dnew) {
    const int q = in.q;
    const double *b = in.b, *gamma = in.gamma, *sg = in.sg, *sdiag = in.sdiag;
    const std::size_t pu = static_cast<std::size_t>(in.p), qu = static_cast<std::size_t>(q);
    // theta = gamma' S gamma + I - B' gamma.
    std::vector<double> theta(qu * qu, 0.0);
    // Only the lower triangle is summed, then mirrored below. This relies on gamma being Sigma^-1
    // B, which makes both B' gamma and gamma' S gamma symmetric.
    for (std::size_t k = 0; k < pu; ++k) {
        const double* gk = gamma + k * qu;
        const double* sk = sg + k * qu;
        const double* bk = b + k * qu;
        for (std::size_t r = 0; r < qu; ++r)
            for (std::size_t c = 0; c <= r; ++c) theta[r * qu + c] += gk[r] * sk[c] - bk[r] * gk[c];
    }
    for (std::size_t r = 0; r < qu; ++r) {
        theta[r * qu + r] += 1.0;
        for (std::size_t c = 0; c < r; ++c) theta[c * qu + r] = theta[r * qu + c];
    }
    // On failure neither bnew nor dnew has been touched. On success theta holds its own inverse.
    if (!spd_inverse(q, theta)) return {5, "the q x q matrix of the new loadings is not positive definite"};
    for (std::size_t k = 0; k < pu; ++k) {
        const double* sk = sg + k * qu;
        double* bk = bnew + k * qu;
        double dot = 0.0;
        for (std::size_t c = 0; c < qu; ++c) {
            double sum = 0.0;
            for (std::size_t r = 0; r < qu; ++r) sum += sk[r] * theta[r * qu + c];
            bk[c] = sum;
        }
        // Needs the finished row of the new B. With one factor, sk = 0.5, a new loading of 1 and
        // sdiag = 1 give D = 1 - 0.5 = 0.5.
        for (std::size_t c = 0; c < qu; ++c) dot += sk[c] * bk[c];
        dnew[k] = sdiag[k] - dot;
    }
    return {};
}

Outcome update(const Model& m, const MixtureTerms& t, const Statistics& s, const UpdateRules& rules, Model& out) {
    const int g = m.g, p = m.p, q = m.q;
    const std::size_t gu = static_cast<std::size_t>(g), pu = static_cast<std::size_t>(p),
                      qu = static_cast<std::size_t>(q);
    // Starting from a copy carries over whatever is not updated, including B and D when the factor
    // step is switched off.
    out = m;
    const double n = static_cast<double>(s.count);
    for (std::size_t i = 0; i < gu; ++i) {
        // Under t components a component without posterior weight has weights
        // that are not numbers, so the plain sum is tested too.
        if (s.weight[i] == 0.0 || s.tau_sum[i] == 0.0 || std::isnan(s.weight[i]))
            return {22, "component " + std::to_string(i + 1) + " received no posterior weight"};
        out.weights[i] = s.tau_sum[i] / n;
    }
    if (m.t()) update_nu(m.nu_option, p, s.tau_sum, s.tlog, out.nu);
    std::vector<double> delta(gu * pu);
    for (std::size_t i = 0; i < gu; ++i)
        for (std::size_t k = 0; k < pu; ++k) {
            // r1 was summed about the old mean, so this quotient is a shift, not a mean: r1 = 2
            // and weight 4 move a mean of 3 to 3.5.
            delta[i * pu + k] = s.r1[i * pu + k] / s.weight[i];
            out.means[i * pu + k] = m.means[i * pu + k] + delta[i * pu + k];
        }
    if (!rules.factor_step) return {};

    // S gamma and diag S of each component (or the pooled ones).
    const std::size_t sets = m.equal ? 1 : gu;
    std::vector<double> sg(sets * pu * qu, 0.0), sdiag(sets * pu, 0.0);
    std::vector<double> dg(qu);
    for (std::size_t i = 0; i < gu; ++i) {
        const double* gam = t.of(static_cast<int>(i)).gamma.data();
        const double* di = delta.data() + i * pu;
        std::fill(dg.begin(), dg.end(), 0.0);
        for (std::size_t k = 0; k < pu; ++k)
            for (std::size_t l = 0; l < qu; ++l) dg[l] += di[k] * gam[k * qu + l];
        const double a = s.tau_sum[i], b = s.weight[i];
        // Pooled sums divide by n and add up in slot 0; otherwise each component divides by its
        // own tau sum. Pooling S gamma this way needs the same gamma in every component, which
        // holds while they share B and D.
        const double div = m.equal ? n : a;
        const std::size_t o = m.equal ? 0 : i;
        for (std::size_t k = 0; k < pu; ++k) {
            const double bd = b * di[k];
            const double* rg = s.r2gamma.data() + (i * pu + k) * qu;
            double* at = sg.data() + (o * pu + k) * qu;
            // Subtracting b delta (delta' gamma) recentres the sum on the new mean. The diagonal
            // works alike: residuals 1 and 3 with unit weights have r2diag = 10, b = 2, delta = 2,
            // and 10 - 4 * 2 = 2, the squares about the new mean.
            for (std::size_t l = 0; l < qu; ++l) at[l] += (rg[l] - bd * dg[l]) / div;
            sdiag[o * pu + k] += (s.r2diag[i * pu + k] - bd * di[k]) / div;
        }
    }
    for (std::size_t o = 0; o < sets; ++o) {
        const int i = static_cast<int>(o);
        const FactorInput in{p, q, m.loadings.data() + o * pu * qu, t.of(i).gamma.data(), sg.data() + o * pu * qu,
                             sdiag.data() + o * pu};
        Outcome st = factor_step(in, out.loadings.data() + o * pu * qu, out.d.data() + o * pu);
        if (!st.ok()) {
            st.message = "component " + std::to_string(o + 1) + ": " + st.message;
            return st;
        }
    }
    if (m.common_d || m.equal) {
        // The proportions' weighted mean, in component order (under equal
        // matrices every term holds the one D).
        for (std::size_t k = 0; k < pu; ++k) {
            // The mean uses the new proportions and is complete before any slot is overwritten.
            // Proportions 0.25 and 0.75 with variances 4 and 8 give 7.
            double w = 0.0;
            for (std::size_t i = 0; i < gu; ++i) w += out.d[(i < sets ? i : 0) * pu + k] * out.weights[i];
            for (std::size_t i = 0; i < sets; ++i) out.d[i * pu + k] = w;
        }
    }
    if (!rules.floor.empty())
        for (std::size_t i = 0; i < sets; ++i)
            for (std::size_t k = 0; k < pu; ++k) {
                double& d = out.d[i * pu + k];
                // The negated test also replaces a NaN by the floor. Flooring after the averaging
                // keeps a common D common, as each variable has one floor for all components.
                if (!(d >= rules.floor[k])) d = rules.floor[k];
            }
    // Runs only under equal matrices, where slot 0 alone was computed. It has to follow the
    // floors, which were applied to that slot only.
    for (std::size_t i = sets; i < gu; ++i) {
        std::copy_n(out.loadings.data(), pu * qu, out.loadings.data() + i * pu * qu);
        std::copy_n(out.d.data(), pu, out.d.data() + i * pu);
    }
    return {};
}

}  // namespace torva::lowrank
