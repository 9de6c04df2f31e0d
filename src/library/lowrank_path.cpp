#include "library/lowrank_path.h"
#include "parallel/team.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "input/data_reader.h"
#include "input/memory_limit.h"
#include "library/fit_support.h"
#include "lowrank/correlation_start.h"
#include "lowrank/lowrank_fit.h"
#include "lowrank/setup.h"
#include "lowrank/woodbury.h"
#include "numeric/random.h"
#include "numeric/status.h"
#include "start/start_search.h"

namespace torva {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The automatic choice: the low-rank path once p exceeds kCrossoverBase +
// kCrossoverPerFactor q. Whole fits of the two paths from the defaults
// cross far lower on well-posed data (p = 25 + 4 q, bench/path_crossover.py),
// but the low-rank path takes one factor step per pass and no acceleration,
// and on hard fits it crawls to the iteration limit where the dense path
// converges (load_digits, g = 10, q = 4: 0.16 short after 1500 passes), so
// the dense path keeps the middle range (docs/lowrank.md).
constexpr double kCrossoverBase = 150.0;
// The final fit's drift rule when components hold fewer observations than
// variables (FitRules::drift_tol): a rise below 1e-7 relative over 10
// iterations.
constexpr double kDriftTol = 1e-7;
constexpr double kCrossoverPerFactor = 10.0;

// A refusal "field: message" as the rulebook's break of that field.
[[noreturn]] void refuse(const std::string& text) {
    const std::size_t colon = text.find(": ");
    throw RequestError(RuleBreak{text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 2)});
}

std::string size_text(double bytes) {
    const char* unit[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (bytes >= 1000.0 && u < 5) {
        bytes /= 1000.0;
        ++u;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, unit[u]);
    return buf;
}

bool low_rank_possible(const FitRequest& r) {
    return r.start != StartKind::parameters && r.starts == Starts::strong;
}

// The degrees-of-freedom options by name, both ways.
lowrank::Nu lowrank_nu(NuOption o) {
    switch (o) {
        case NuOption::fixed: return lowrank::Nu::fixed;
        case NuOption::per_component: return lowrank::Nu::per_component;
        case NuOption::common: return lowrank::Nu::common;
        case NuOption::moments: return lowrank::Nu::moments;
    }
    return lowrank::Nu::per_component;
}

NuOption public_nu(lowrank::Nu o) {
    switch (o) {
        case lowrank::Nu::fixed: return NuOption::fixed;
        case lowrank::Nu::common: return NuOption::common;
        case lowrank::Nu::moments: return NuOption::moments;
        default: return NuOption::per_component;
    }
}

lowrank::Nu nu_of(const FitRequest& r) {
    if (r.distribution != Distribution::t) return lowrank::Nu::none;
    return lowrank_nu(r.nu_option);
}

}  // namespace

double dense_bytes(int g, int p) {
    // Covariance matrices, inverses and the kept cycle's inverses of the
    // components, the M-step's covariance sums (four slots per thread at
    // least) and the eigen set-up's p x p work.
    const double pp = static_cast<double>(p) * (p + 1) / 2.0;
    return 8.0 * (4.0 * (g + 2) * pp + 2.0 * static_cast<double>(p) * p);
}

double low_rank_bytes(int n, int g, int p, int q) {
    // Per observation and component: the set-up's projections on q + 8
    // vectors, the fit's posteriors, t-weights and q projections; per
    // variable and component the models, statistics and the set-up's blocks;
    // the correlation start's n x n matrix and its panel where it runs.
    const double corr = lowrank::takes_correlation_start(n, p, g)
                            ? static_cast<double>(n) * n + 256.0 * static_cast<double>(n)
                            : 0.0;
    return 8.0 * (static_cast<double>(n) * g * (2.0 * q + 11.0) + 8.0 * static_cast<double>(g) * p * (q + 10) + corr);
}

Path chosen_path(const FitRequest& r, int n, int p) {
    if (r.path != Path::automatic) return r.path;
    if (!low_rank_possible(r)) return Path::dense;
    const unsigned long long room = obtainable_bytes();
    if (room != 0 && dense_bytes(r.g_max, p) > static_cast<double>(room)) return Path::low_rank;
    (void)n;
    return many_variables(p, r.q) ? Path::low_rank : Path::dense;
}

bool many_variables(int p, int q) { return p > kCrossoverBase + kCrossoverPerFactor * q; }

void check_path(const DataView& data, const FitRequest& r) {
    if (chosen_path(r, data.n, data.p) == Path::dense) {
        const unsigned long long room = obtainable_bytes();
        const double need = dense_bytes(r.g_max, data.p);
        if (room != 0 && need > static_cast<double>(room))
            refuse("FitRequest.path: the dense path needs about " + size_text(need) + " for its p x p matrices (g = " +
                   std::to_string(r.g_max) + ", p = " + std::to_string(data.p) + "), more than the " +
                   size_text(static_cast<double>(room)) + " this process can have; the low-rank path needs about " +
                   size_text(low_rank_bytes(data.n, r.g_max, data.p, r.q)) + " beyond the data");
    }
}

lowrank::Model to_lowrank(const Mixture& m) {
    lowrank::Model o;
    o.g = m.g;
    o.p = m.p;
    o.q = m.q;
    o.equal = m.covariance == Covariance::equal;
    o.common_d = m.common_d || o.equal;
    o.nu_option = m.distribution == Distribution::t ? lowrank_nu(m.nu_option) : lowrank::Nu::none;
    o.weights = m.weights;
    o.means = m.means;
    o.loadings = m.loadings;
    o.d = m.specific_variances;
    o.nu = m.nu;
    return o;
}

Mixture from_lowrank(const lowrank::Model& m) {
    Mixture o;
    o.g = m.g;
    o.p = m.p;
    o.q = m.q;
    o.covariance = m.equal ? Covariance::equal : Covariance::unrestricted;
    o.common_d = m.common_d || m.equal;
    o.distribution = m.t() ? Distribution::t : Distribution::normal;
    if (m.t()) o.nu_option = public_nu(m.nu_option);
    o.weights = m.weights;
    o.means = m.means;
    o.loadings = m.loadings;
    o.specific_variances = m.d;
    o.nu = m.nu;
    return o;
}

RunResult fit_low_rank(const DataView& data, const FitRequest& r, const Callbacks& cb) {
    // The data the fits read, in place, or a standardised copy when asked
    // as the dense path does.
    Data d;
    d.nind = data.n;
    d.natt = data.p;
    d.ldx = data.p;
    if (r.scale) d.x.assign(data.x, data.x + static_cast<std::size_t>(data.n) * static_cast<std::size_t>(data.p));
    else d.view = data.x;
    RunResult result;
    result.threads = usable_processors(Execution{r.threads});
    if (r.scale) standardise_run(d, result.centre, result.scale);
    std::vector<bool> varying;
    std::vector<double> floors;
    if (r.d_floor > 0.0) floors = specific_floors(d, r.d_floor, varying);
    else varying.assign(static_cast<std::size_t>(d.natt), true);

    lowrank::FitRules rules;
    rules.aitken = r.stopping == Stopping::aitken;
    rules.tol = r.tol;
    rules.max_iter = r.max_iter;
    rules.floor = floors;
    rules.threads = r.threads;

    // The generator of the search: the request's seeds after the self-test.
    Rng seeds;
    (void)deterrandom(seeds);
    if (r.search.seeds[0] != 0)
        for (int k = 0; k < 3; ++k) seeds.iseed[k] = r.search.seeds[static_cast<std::size_t>(k)];
    else
        seeds.iseed[0] = 0;

    for (int g = r.g_min; g <= r.g_max; ++g) {
        lowrank::Model shape;
        shape.g = g;
        shape.p = d.natt;
        shape.q = r.q;
        shape.equal = r.covariance == Covariance::equal;
        shape.common_d = r.common_d || shape.equal;
        shape.nu_option = nu_of(r);
        std::vector<double> nu;
        if (shape.t() && shape.nu_option != lowrank::Nu::moments)
            for (int i = 0; i < g; ++i)
                nu.push_back(r.nu[std::min(static_cast<std::size_t>(i), r.nu.size() - 1)]);

        FitOutcome out;
        out.g = g;
        out.q = r.q;
        out.path = Path::low_rank;
        lowrank::Model start;
        lowrank::FitRules fit_rules = rules;
        if (static_cast<double>(d.nind) < static_cast<double>(g) * d.natt) fit_rules.drift_tol = kDriftTol;
        bool have = false;
        if (r.start == StartKind::partition) {
            const std::size_t gu = static_cast<std::size_t>(g);
            std::vector<double> w(static_cast<std::size_t>(d.nind) * gu, 0.0);
            for (std::size_t j = 0; j < r.partition.size(); ++j)
                w[j * gu + static_cast<std::size_t>(r.partition[j] - 1)] = 1.0;
            lowrank::SetupOptions so;
            so.random_loadings = false;
            so.first_only = true;
            so.floor = floors;
            so.nu = nu;
            so.threads = r.threads;
            const lowrank::Outcome o = lowrank::setup_from_weights(shape, d.values(), d.nind, w.data(), so, start);
            if (!o.ok()) refuse("FitRequest.partition: " + o.message);
            have = true;
        } else {
            const int salt[1] = {g};
            const Rng base = derived_generator(seeds, salt);
            lowrank::SearchRules sr;
            sr.random_starts = r.search.random_starts.value_or(kDefaultStarts);
            sr.kmeans_starts = r.search.kmeans_starts.value_or(kDefaultStarts);
            sr.grow = {!r.search.random_starts, !r.search.kmeans_starts};
            sr.random_loadings = r.search.loadings == LoadingsInit::random;
            sr.search_tol = r.search_tol;
            sr.search_max_iter = r.search_max_iter;
            sr.nu = nu;
            // With fewer observations a component than variables, a D of each
            // component's own is estimated from a handful of values per
            // variable, and the short fits of the search sit where a few
            // members fit their own component best: the starts are compared
            // under one D for all, and the best is fitted with its own D's.
            lowrank::Model search_shape = shape;
            const bool pooled_search = !shape.common_d && g > 1 && static_cast<double>(d.nind) < double(g) * d.natt;
            if (pooled_search) search_shape.common_d = true;
            lowrank::SearchRun found = lowrank::search(search_shape, d, base, sr, rules);
            if (pooled_search) found.best.common_d = false;
            int done = 0;
            const int total = static_cast<int>(found.starts.size());
            for (const lowrank::StartResult& s : found.starts) {
                StartRecord rec;
                rec.kmeans = s.kmeans;
                rec.correlation = s.correlation;
                rec.index = s.index;
                rec.log_likelihood = s.loglik;
                rec.status = s.status;
                rec.accepted = s.accepted;
                out.starts.push_back(rec);
                if (cb.progress) {
                    Progress pr;
                    pr.kind = Progress::Kind::start;
                    pr.g = g;
                    pr.start = ++done;
                    pr.starts_total = total;
                    pr.log_likelihood = s.loglik;
                    cb.progress(pr);
                }
            }
            have = found.found;
            start = found.best;
        }
        if (!have) {
            out.skipped = true;
            out.log_likelihood = kNaN;
            result.fits.push_back(std::move(out));
            continue;
        }
        lowrank::IterationFn told;
        if (cb.progress)
            told = [&](int gg, int k, double llk) {
                Progress pr;
                pr.kind = Progress::Kind::iteration;
                pr.g = gg;
                pr.iteration = k;
                pr.log_likelihood = llk;
                cb.progress(pr);
            };
        lowrank::FitRun run = lowrank::em_fit(start, d.values(), d.nind, fit_rules, told);
        out.status = run.status;
        out.status_text = run.status == 0 ? "" : status_text(run.status);
        if (!run.message.empty() && run.status > 0) out.status_text += " (" + run.message + ")";
        out.iterations = run.iterations;
        out.passes = run.iterations;
        out.converged = run.converged;
        out.trace = run.trace;
        out.model = from_lowrank(run.model);
        out.model.centre = result.centre;
        out.model.scale = result.scale;
        out.log_likelihood = kNaN;
        if (run.completed) {
            out.posteriors = std::move(run.post.tau);
            // Normal components' weights are all 1: the result keeps none.
            if (out.model.distribution == Distribution::t) out.tweights = std::move(run.post.u);
            std::vector<double>().swap(run.post.u);
            // The log-likelihood of the parameters reported, in exact constants.
            lowrank::Density dens;
            if (lowrank::mixture_density(run.model, d.values(), d.nind, false, r.threads, dens).ok())
                out.log_likelihood = dens.log_likelihood;
            out.flags = fit_flags(out, d.nind, floors, varying);
        }
        result.fits.push_back(std::move(out));
    }
    return result;
}

}  // namespace torva
