#include "start/kmeans.h"

#include <algorithm>
#include <cmath>
#include <vector>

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
    std::vector<double> z(static_cast<std::size_t>(p));
    for (int i = 0; i < n; ++i) {
        standardised(s, i, cmean, sd, z.data());
        const int k = winner(g, p, z.data(), centres);
        tp[k] += 1.0;
        const double* xi = s.row(i);
        const double* mk = mu.data() + static_cast<std::size_t>(k) * p;
        double* vk = var.data() + static_cast<std::size_t>(k) * pp;
        for (int j = 0; j < p; ++j) {
            for (int l = 0; l <= j; ++l) vk[ic(l, j)] += (xi[l] - mk[l]) * (xi[j] - mk[j]);
        }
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
    std::vector<int> counts(gu, 0);

    for (int j = 0; j < p; ++j) {
        if (!(cvar[j] > 0.0)) {
            ier = 1;
            return;
        }
    }

    std::vector<double> centres(gp);
    std::vector<double> z(static_cast<std::size_t>(p));
    const std::vector<double> sd = deviations(p, cvar);
    kseed(s, g, centres, cmean, cvar);

    // First pass against the seeds; it alone sets the membership tau.
    for (int i = 0; i < n; ++i) {
        standardised(s, i, cmean, sd, z.data());
        const int k = winner(g, p, z.data(), centres);
        init(p, z.data(), acc, k, counts);
        tau[static_cast<std::size_t>(i) * gu + k] = 1.0;
    }

    const double tolerance = static_cast<double>(0.001f);
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) {
            Record r;
            r << "REACHED MAXIMUM NUMBER OF " << kMaxPasses << " ITERATIONS";
            units::put(s.store2, r);
            ier = -41;
            break;
        }
        std::fill(counts.begin(), counts.end(), 0);
        std::copy(acc.begin(), acc.end(), centres.begin());
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int i = 0; i < n; ++i) {
            standardised(s, i, cmean, sd, z.data());
            init(p, z.data(), acc, winner(g, p, z.data(), centres), counts);
        }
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
