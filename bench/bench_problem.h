// Generated data for the benchmarks: n observations of p variables from g
// groups (observation j in group j mod g) of factor-analyser form, each with
// its own mean and q factor loadings plus noise, from a fixed linear
// congruential stream; and the partition start of the true groups
// (proportions, means, covariance matrices with divisor n_i).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "analyses/settings.h"
#include "engine/model_state.h"
#include "textio/units.h"

namespace torva::bench {

struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends every output unit to a discarding stream while it lives.
struct Silence {
    NullBuf buf;
    std::ostream os{&buf};
    Silence() {
        for (int u : {kConsole, kReport, kScript, kModel, kStderr}) units::attach(u, &os);
    }
    ~Silence() {
        for (int u : {kConsole, kReport, kScript, kModel, kStderr}) units::attach(u, nullptr);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;
};

struct Problem {
    State s;
    std::vector<double> xb, xd;
    Faopts faopts{1, 0, 0};
};

class Stream {
public:
    double uniform() {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(seed_ >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal() {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t seed_ = 987654321;
};

// The data matrix only (x, n x p).
inline void make_data(State& s, int n, int p, int g, int q) {
    s.nind = n;
    s.natt = p;
    s.nattq = q;
    s.ldx = p;
    Stream rng;
    std::vector<double> load(static_cast<std::size_t>(g) * p * q);
    for (double& v : load) v = rng.normal();
    s.x.assign(static_cast<std::size_t>(n) * p, 0.0);
    std::vector<double> z(static_cast<std::size_t>(q));
    for (int j = 0; j < n; ++j) {
        const int c = j % g;
        for (double& v : z) v = rng.normal();
        for (int k = 0; k < p; ++k) {
            double v = 3.0 * c * ((k % 3) - 1) + 0.7 * rng.normal();
            for (int l = 0; l < q; ++l)
                v += load[(static_cast<std::size_t>(c) * p + k) * q + l] * z[l];
            s.X(j, k) = v;
        }
    }
}

// Data and the partition start for a normal, unrestricted fit (G = g rows).
inline void make_problem(Problem& pr, int n, int p, int g, int q) {
    State& s = pr.s;
    make_data(s, n, p, g, q);
    s.ncov = 2;
    s.irobust = 0;
    allocate_model(s, g);
    const std::size_t pp = s.pp();
    std::vector<double> cnt(static_cast<std::size_t>(g), 0.0);
    for (int j = 0; j < n; ++j) {
        const int c = j % g;
        cnt[c] += 1.0;
        for (int k = 0; k < p; ++k) s.xmu[static_cast<std::size_t>(c) * p + k] += s.X(j, k);
    }
    for (int i = 0; i < g; ++i) {
        s.t[i] = cnt[i] / n;
        for (int k = 0; k < p; ++k) s.xmu[static_cast<std::size_t>(i) * p + k] /= cnt[i];
    }
    for (int j = 0; j < n; ++j) {
        const int i = j % g;
        const double* mu = s.xmu.data() + static_cast<std::size_t>(i) * p;
        double* v = s.xvar.data() + static_cast<std::size_t>(i) * pp;
        for (int k = 0; k < p; ++k)
            for (int l = 0; l <= k; ++l)
                v[ic(k, l)] += (s.X(j, k) - mu[k]) * (s.X(j, l) - mu[l]) / cnt[i];
    }
    pr.xb.assign(static_cast<std::size_t>(g) * p * q, 0.0);
    pr.xd.assign(static_cast<std::size_t>(g) * p, 0.0);
}

// The data matrix as a plain data file, one observation per line: with six
// decimals, or exact (17 significant digits) when `exact` is set.
inline bool write_data(const State& s, const std::string& path, bool exact = false) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const char* sep = exact ? "%.17g " : "%.6f ";
    const char* end = exact ? "%.17g\n" : "%.6f\n";
    for (int j = 0; j < s.nind; ++j)
        for (int k = 0; k < s.natt; ++k) std::fprintf(f, k + 1 < s.natt ? sep : end, s.X(j, k));
    return std::fclose(f) == 0;
}

}  // namespace torva::bench
