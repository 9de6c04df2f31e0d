// The library's calls for R (Rcpp). Matrices come in column-major as R holds
// them and are copied once into the engine's observation-major storage; a
// model travels as a list of R arrays (mean d x G, loadings d x q x G, D d x
// G, sigma d x d x G). Every computation is the library's: this file only
// converts values, puts the library's field names in the R arguments' terms
// and turns a pending user interrupt into an R interrupt.
#include <Rcpp.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "torva/torva.h"

using Rcpp::CharacterVector;
using Rcpp::IntegerVector;
using Rcpp::List;
using Rcpp::LogicalVector;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// ---- messages ------------------------------------------------------------------

// The argument of mfa(), predict() and mfa_bootstrap() that sets each field
// of the library's requests; a field of none keeps its own name.
std::string r_name(const std::string& field) {
    static const std::pair<const char*, const char*> names[] = {
        {"FitRequest.partition", "starts$partition"},
        {"FitRequest.g_min", "G"},
        {"FitRequest.g_max", "G"},
        {"FitRequest.q", "q"},
        {"FitRequest.covariance", "covariance"},
        {"FitRequest.common_d", "common_d"},
        {"FitRequest.distribution", "distribution"},
        {"FitRequest.nu_option", "nu_option"},
        {"FitRequest.nu", "nu"},
        {"FitRequest.start", "starts"},
        {"FitRequest.search_max_iter", "starts$max_iter"},
        {"FitRequest.search_tol", "starts$tol"},
        {"FitRequest.max_iter", "max_iter"},
        {"FitRequest.tol", "tol"},
        {"FitRequest.scale", "scale"},
        {"FitRequest.threads", "threads"},
        {"FitRequest.acceleration", "acceleration"},
        {"SearchOptions.random_starts", "starts$random"},
        {"SearchOptions.subsample_percent", "starts$subsample"},
        {"SearchOptions.kmeans_starts", "starts$kmeans"},
        {"SearchOptions.loadings", "starts$loadings"},
        {"SearchOptions.seeds", "seed"},
        {"Dataset.names", "data"},
        {"Dataset.x", "data"},
        {"Dataset.n", "data"},
        {"Dataset.p", "data"},
        {"replications", "nboot"},
        {"sample.n", "n"},
        {"seeds", "seed"},
    };
    for (const auto& [from, to] : names)
        if (field == from) return to;
    if (field.rfind("Mixture.", 0) == 0) return "parameters$" + field.substr(8);
    return field;
}

// Runs a library call; a request it refuses becomes an R error with the
// library's one-line message in the arguments' terms.
template <class Call>
auto refused_as_r_errors(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const torva::RequestError& e) {
        throw Rcpp::exception((r_name(e.field) + ": " + e.message).c_str(), false);
    }
}

// Callbacks that look for a pending user interrupt (Ctrl-C) at each report
// of the engine (every EM iteration of a final fit, every start), on R's own
// thread only: Rcpp's InterruptedException then unwinds the engine, and the
// exported wrapper hands R its interrupt once everything is let go.
torva::Callbacks interruptible() {
    torva::Callbacks cb;
    const std::thread::id r_thread = std::this_thread::get_id();
    cb.progress = [r_thread](const torva::Progress&) {
        if (std::this_thread::get_id() == r_thread) Rcpp::checkUserInterrupt();
    };
    return cb;
}

// ---- R in ----------------------------------------------------------------------

// The engine's data set of an n x p numeric matrix (NA and infinities are
// refused by the library, naming the observation and the variable).
torva::Dataset dataset_of(const NumericMatrix& x, const CharacterVector& names) {
    torva::Dataset d;
    d.n = x.nrow();
    d.p = x.ncol();
    d.x.resize(static_cast<std::size_t>(d.n) * static_cast<std::size_t>(d.p));
    for (int j = 0; j < d.n; ++j)
        for (int k = 0; k < d.p; ++k) d.x[static_cast<std::size_t>(j) * d.p + k] = x(j, k);
    for (R_xlen_t k = 0; k < names.size(); ++k) d.names.emplace_back(names[k]);
    return d;
}

std::vector<double> doubles(SEXP v) {
    const NumericVector n(v);
    return std::vector<double>(n.begin(), n.end());
}

template <class T>
T field(const List& l, const char* name) {
    if (!l.containsElementNamed(name)) Rcpp::stop(std::string("internal: the request lacks ") + name);
    return Rcpp::as<T>(l[name]);
}

// The model of a list as model_list makes it (object$parameters and form).
torva::Mixture mixture_of(const List& m) {
    torva::Mixture x;
    x.g = field<int>(m, "G");
    x.p = field<int>(m, "d");
    x.q = field<int>(m, "q");
    if (!torva::covariance_named(field<std::string>(m, "covariance"), x.covariance))
        Rcpp::stop("parameters: covariance must be \"unrestricted\" or \"equal\"");
    x.common_d = field<bool>(m, "common_d");
    if (!torva::distribution_named(field<std::string>(m, "distribution"), x.distribution))
        Rcpp::stop("parameters: distribution must be \"normal\" or \"t\"");
    if (x.distribution == torva::Distribution::t &&
        !torva::nu_option_named(field<std::string>(m, "nu_option"), x.nu_option))
        Rcpp::stop("parameters: nu_option must be \"fixed\", \"per_component\", \"common\" or \"moments\"");
    x.weights = doubles(m["pro"]);
    x.means = doubles(m["mean"]);               // d x G: the library's g x p layout
    x.specific_variances = doubles(m["D"]);     // d x G likewise
    const std::vector<double> b = doubles(m["loadings"]);  // d x q x G
    const std::size_t g = x.g, p = x.p, q = x.q;
    if (b.size() != g * p * q)
        Rcpp::stop("parameters$loadings: expected d * q * G = " + std::to_string(g * p * q) + " values, got " +
                   std::to_string(b.size()));
    x.loadings.resize(b.size());
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t l = 0; l < q; ++l) x.loadings[(i * p + k) * q + l] = b[k + l * p + i * p * q];
    if (!Rf_isNull(m["nu"])) x.nu = doubles(m["nu"]);
    if (!Rf_isNull(m["centre"])) x.centre = doubles(m["centre"]);
    if (!Rf_isNull(m["scale"])) x.scale = doubles(m["scale"]);
    return x;
}

// The engine's fit request of the list mfa() makes; each absent or NULL
// field keeps the library's default.
torva::FitRequest request_of(const List& s) {
    torva::FitRequest f;
    auto has = [&](const char* name) { return s.containsElementNamed(name) && !Rf_isNull(s[name]); };
    f.g_min = field<int>(s, "g_min");
    f.g_max = field<int>(s, "g_max");
    f.q = field<int>(s, "q");
    if (!torva::covariance_named(field<std::string>(s, "covariance"), f.covariance))
        Rcpp::stop("covariance: expected \"unrestricted\" or \"equal\"");
    f.common_d = field<bool>(s, "common_d");
    if (!torva::distribution_named(field<std::string>(s, "distribution"), f.distribution))
        Rcpp::stop("distribution: expected \"normal\" or \"t\"");
    if (has("nu_option") && !torva::nu_option_named(field<std::string>(s, "nu_option"), f.nu_option))
        Rcpp::stop("nu_option: expected \"per_component\", \"common\", \"fixed\" or \"moments\"");
    if (has("nu")) f.nu = doubles(s["nu"]);
    if (has("partition")) {
        f.start = torva::StartKind::partition;
        f.partition = Rcpp::as<std::vector<int>>(s["partition"]);
    }
    if (has("random")) f.search.random_starts = field<int>(s, "random");
    if (has("kmeans")) f.search.kmeans_starts = field<int>(s, "kmeans");
    if (has("subsample")) f.search.subsample_percent = field<double>(s, "subsample");
    if (has("loadings") && !torva::loadings_named(field<std::string>(s, "loadings"), f.search.loadings))
        Rcpp::stop("starts$loadings: expected \"eigen\" or \"random\"");
    if (has("seeds")) {
        const IntegerVector v(s["seeds"]);
        for (int k = 0; k < 3; ++k) f.search.seeds[static_cast<std::size_t>(k)] = v[k];
    }
    if (has("tol")) f.tol = field<double>(s, "tol");
    if (has("max_iter")) f.max_iter = field<int>(s, "max_iter");
    if (has("search_tol")) f.search_tol = field<double>(s, "search_tol");
    if (has("search_max_iter")) f.search_max_iter = field<int>(s, "search_max_iter");
    f.scale = field<bool>(s, "scale");
    if (has("threads")) f.threads = field<int>(s, "threads");
    if (has("acceleration") && !torva::acceleration_named(field<std::string>(s, "acceleration"), f.acceleration))
        Rcpp::stop("acceleration: expected \"squarem\" or \"none\"");
    return f;
}

// ---- R out ---------------------------------------------------------------------

// A numeric array of the given dimensions holding v as it lies (column-major).
NumericVector array_of(const std::vector<double>& v, std::vector<int> dim) {
    NumericVector a(v.begin(), v.end());
    if (dim.size() > 1) a.attr("dim") = IntegerVector(dim.begin(), dim.end());
    return a;
}

SEXP array_or_null(const std::vector<double>& v, std::vector<int> dim) {
    if (v.empty()) return R_NilValue;
    return array_of(v, std::move(dim));
}

// An n x g matrix of the library's observation-major n x g values.
NumericMatrix n_by_g(const std::vector<double>& v, int n, int g) {
    NumericMatrix m(n, g);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < g; ++i) m(j, i) = v[static_cast<std::size_t>(j) * g + i];
    return m;
}

// A model as a list of R arrays: pro (G), mean (d x G), loadings (d x q x
// G), D (d x G), sigma = B B' + D (d x d x G), nu, centre and scale, and its form.
List model_list(const torva::Mixture& m) {
    const std::size_t g = m.g, p = m.p, q = m.q;
    std::vector<double> b(m.loadings.size());
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t l = 0; l < q; ++l) b[k + l * p + i * p * q] = m.loadings[(i * p + k) * q + l];
    return List::create(
        Rcpp::Named("G") = m.g, Rcpp::Named("d") = m.p, Rcpp::Named("q") = m.q,
        Rcpp::Named("covariance") = torva::covariance_name(m.covariance),
        Rcpp::Named("common_d") = m.common_d,
        Rcpp::Named("distribution") = torva::distribution_name(m.distribution),
        Rcpp::Named("nu_option") = m.distribution == torva::Distribution::t
                                       ? Rcpp::wrap(torva::nu_option_name(m.nu_option))
                                       : R_NilValue,
        Rcpp::Named("pro") = array_of(m.weights, {m.g}),
        Rcpp::Named("mean") = array_of(m.means, {m.p, m.g}),
        Rcpp::Named("loadings") = array_of(b, {m.p, m.q, m.g}),
        Rcpp::Named("D") = array_of(m.specific_variances, {m.p, m.g}),
        Rcpp::Named("sigma") = array_of(torva::covariances(m), {m.p, m.p, m.g}),
        Rcpp::Named("nu") = array_or_null(m.nu, {m.g}),
        Rcpp::Named("centre") = array_or_null(m.centre, {m.p}),
        Rcpp::Named("scale") = array_or_null(m.scale, {m.p}));
}

// One fit of n observations: its status, the library's criteria, the model,
// z and the t-weights (n x G). A skipped fit has no model, and the free
// parameters of the model it was to fit.
List fit_list(const torva::FitOutcome& f, const torva::FitRequest& spec, int n, int p) {
    const torva::Criteria c = torva::criteria(f, n);
    long long k = c.k;
    if (f.skipped) {
        torva::Mixture m;
        m.g = f.g;
        m.p = p;
        m.q = f.q;
        m.covariance = spec.covariance;
        m.common_d = spec.common_d;
        m.distribution = spec.distribution;
        m.nu_option = spec.nu_option;
        k = torva::free_parameters(m);
    }
    const bool has_results = !f.skipped && !f.posteriors.empty();
    return List::create(
        Rcpp::Named("G") = f.g, Rcpp::Named("q") = f.q, Rcpp::Named("status") = f.status,
        Rcpp::Named("status_text") = f.status_text, Rcpp::Named("skipped") = f.skipped,
        Rcpp::Named("loglik") = f.log_likelihood, Rcpp::Named("iterations") = f.iterations,
        Rcpp::Named("converged") = f.converged, Rcpp::Named("npar") = static_cast<double>(k),
        Rcpp::Named("bic") = f.skipped ? NA_REAL : c.bic, Rcpp::Named("aic") = f.skipped ? NA_REAL : c.aic,
        Rcpp::Named("icl") = f.skipped ? NA_REAL : c.icl,
        Rcpp::Named("flags") = torva::flag_text(f.flags), Rcpp::Named("degenerate") = f.degenerate(),
        Rcpp::Named("trace") = NumericVector(f.trace.begin(), f.trace.end()),
        Rcpp::Named("model") = f.skipped ? R_NilValue : SEXP(model_list(f.model)),
        Rcpp::Named("z") = has_results ? SEXP(n_by_g(f.posteriors, n, f.g)) : R_NilValue,
        Rcpp::Named("tweights") = has_results && f.model.distribution == torva::Distribution::t
                                      ? SEXP(n_by_g(f.tweights, n, f.g))
                                      : R_NilValue);
}

}  // namespace

// The q from which every covariance matrix of p variables is B B' + D: a
// range of q stops there, as the other front ends stop it.
// [[Rcpp::export(.torva_full_factors)]]
int torva_full_factors(int p) { return torva::full_factors(p); }

namespace {
// A count of starts, or NULL when left to the library's default.
SEXP count_of(const std::optional<int>& v) { return v ? Rcpp::wrap(*v) : R_NilValue; }
}  // namespace

// The library's defaults of a fit request, for mfa()'s NULL arguments.
// [[Rcpp::export(.torva_defaults)]]
List torva_defaults() {
    const torva::FitRequest f;
    return List::create(
        Rcpp::Named("nu") = NumericVector(f.nu.begin(), f.nu.end()),
        Rcpp::Named("nu_option") = torva::nu_option_name(f.nu_option),
        Rcpp::Named("random") = count_of(f.search.random_starts), Rcpp::Named("kmeans") = count_of(f.search.kmeans_starts),
        Rcpp::Named("subsample") = f.search.subsample_percent,
        Rcpp::Named("loadings") = torva::loadings_name(f.search.loadings), Rcpp::Named("tol") = f.tol,
        Rcpp::Named("max_iter") = f.max_iter, Rcpp::Named("search_tol") = f.search_tol,
        Rcpp::Named("search_max_iter") = f.search_max_iter, Rcpp::Named("threads") = f.threads);
}

// The fits of spec's g_min..g_max for its q to x (n x p), each g's search
// starting from the model the previous g left; a list of fit lists.
// [[Rcpp::export(.torva_fit)]]
List torva_fit(NumericMatrix x, CharacterVector names, List spec) {
    const torva::Dataset data = dataset_of(x, names);
    const torva::FitRequest request = request_of(spec);
    const torva::RunResult r = refused_as_r_errors([&] { return torva::fit(data, request, interruptible()); });
    List fits(r.fits.size());
    for (std::size_t i = 0; i < r.fits.size(); ++i) fits[i] = fit_list(r.fits[i], request, data.n, data.p);
    return fits;
}

// Posteriors (n x G), 1-based classes, log-densities and log-likelihood of x
// under a model list.
// [[Rcpp::export(.torva_score)]]
List torva_score(List model, NumericMatrix x) {
    const torva::Mixture m = mixture_of(model);
    const torva::Dataset data = dataset_of(x, CharacterVector());
    const torva::Scores s = refused_as_r_errors([&] { return torva::score(m, data); });
    IntegerVector classes(data.n);
    for (int j = 0; j < data.n; ++j) classes[j] = s.labels[static_cast<std::size_t>(j)] + 1;
    return List::create(Rcpp::Named("z") = n_by_g(s.posteriors, data.n, m.g),
                        Rcpp::Named("classification") = classes,
                        Rcpp::Named("logdens") = NumericVector(s.log_density.begin(), s.log_density.end()),
                        Rcpp::Named("loglik") = s.log_likelihood);
}

// n observations drawn from a model list (on its own scale) by the
// program's simulation, with their 1-based components.
// [[Rcpp::export(.torva_sample)]]
List torva_sample(List model, int n, IntegerVector seeds) {
    const torva::Mixture m = mixture_of(model);
    const std::array<int, 3> s = {seeds[0], seeds[1], seeds[2]};
    const torva::Sample draw = refused_as_r_errors([&] { return torva::sample(m, n, s); });
    NumericMatrix x(draw.data.n, draw.data.p);
    for (int j = 0; j < draw.data.n; ++j)
        for (int k = 0; k < draw.data.p; ++k) x(j, k) = draw.data.x[static_cast<std::size_t>(j) * draw.data.p + k];
    IntegerVector classes(draw.data.n);
    for (int j = 0; j < draw.data.n; ++j) classes[j] = draw.labels[static_cast<std::size_t>(j)] + 1;
    return List::create(Rcpp::Named("x") = x, Rcpp::Named("classification") = classes);
}

// -2 log Lambda for spec's g against g + 1 on x, its values on nboot samples
// of the fitted g-component model, the p-value and the two fits.
// [[Rcpp::export(.torva_bootstrap)]]
List torva_bootstrap(NumericMatrix x, CharacterVector names, List spec, int nboot) {
    const torva::Dataset data = dataset_of(x, names);
    const torva::FitRequest request = request_of(spec);
    const torva::BootstrapResult r =
        refused_as_r_errors([&] { return torva::bootstrap_lrt(data, request, nboot, interruptible()); });
    return List::create(Rcpp::Named("statistic") = r.statistic,
                        Rcpp::Named("replicates") = NumericVector(r.replicates.begin(), r.replicates.end()),
                        Rcpp::Named("p_value") = r.p_value,
                        Rcpp::Named("fit_g") = fit_list(r.fit_g, request, data.n, data.p),
                        Rcpp::Named("fit_g1") = fit_list(r.fit_g1, request, data.n, data.p));
}

// The generator's three seeds of one whole number, given as its decimal
// digits (any value of 0 to 2^64 - 1, as the command line's --seed N).
// [[Rcpp::export(.torva_seeds_from)]]
IntegerVector torva_seeds_from(std::string digits) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        Rcpp::stop("seed: expected a whole number of 0 to 18446744073709551615, found \"" + digits + "\"");
    const std::array<int, 3> s = torva::seeds_from(v);
    return IntegerVector(s.begin(), s.end());
}

// The threads a call given threads runs on at most (0: the engine's choice).
// [[Rcpp::export(.torva_usable_threads)]]
int torva_usable_threads(int threads) { return torva::usable_threads(threads); }
