// torva as a library: hand over (or read) a data matrix, fit mixtures of
// normal or t factor analyzers (covariance B B' + D per component) from a
// partition, from stored parameters or from an automatic start search, for one
// g or a range of g, and get the results back as values. The program's own
// lines (console, report, result script, model file) are produced only when a
// line sink is given; nothing is printed otherwise.
//
// Errors: every rule of a request lives in the validators below (validate,
// validate_bootstrap, validate_sample); a request that breaks one throws
// torva::RequestError carrying the first break, whose field a front end turns
// into its own option name. Storage that cannot be had throws std::bad_alloc.
// A fit that fails numerically does not throw: its FitOutcome carries its
// status (FitStatus, with the program's code and meaning beside it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torva {

// One broken rule: the field it concerns, a stable identifier of the form
// "Struct.member" ("FitRequest.tol", "SearchOptions.random_starts",
// "Dataset.x", "Mixture.nu", "replications"), and what was expected there, in
// words that name no front end's option ("expected a finite number above 0").
struct RuleBreak {
    std::string field;
    std::string message;
};

// A request (or a data set) the engine cannot run: the first broken rule;
// what() is one line, "field: message".
struct RequestError : std::invalid_argument {
    std::string field;
    std::string message;
    explicit RequestError(RuleBreak b)
        : std::invalid_argument(b.field + ": " + b.message), field(std::move(b.field)), message(std::move(b.message)) {}
};

// The engine ended the run by its own decision (storage that cannot be had,
// status 1; random numbers after a failed generator self-test, status 0; an
// input it cannot go on with, status 2); its lines went to the sink first.
struct RunStopped : std::runtime_error {
    int status;
    explicit RunStopped(int code)
        : std::runtime_error("torva: the run stopped with status " + std::to_string(code)), status(code) {}
};

// The options carry no numbers: the library maps each to what the engine
// takes, and the names below are their spellings in files and front ends.
enum class Covariance { equal, unrestricted };
enum class Distribution { normal, t };
// The degrees of freedom of t components: held fixed, estimated per
// component, one common value estimated, or per component from moments.
enum class NuOption { fixed, per_component, common, moments };
enum class LoadingsInit { eigen, random };
enum class StartKind { automatic, partition, parameters };
// How a final fit decides it has converged: aitken, the Aitken-accelerated
// estimate of the log-likelihood's limit within tol (absolute) of its current
// value; legacy, the dialogue's relative change below tol over 10 iterations
// (which also reports the log-likelihood as the dialogue does).
enum class Stopping { aitken, legacy };
// The automatic search's scheme: strong, k-means++ seeds, random starts from
// small random subsets, more starts as g grows and one search per g of a
// range with its own seeds; legacy, the dialogue's.
enum class Starts { strong, legacy };
// The computation of a fit: dense, the dialogue's (p x p matrices, O(n g p^2)
// per iteration); low_rank, O(n g p q) per iteration with no p x p matrix
// (for many variables, also fewer observations than variables); automatic,
// the cheaper of the two for n, p, q and g (docs/lowrank.md).
enum class Path { automatic, dense, low_rank };
// How a final fit under the aitken rule moves: none, one ECM iteration per
// pass over the data; squarem, a squared extrapolation from every two
// iterations, kept only where the log-likelihood does not fall.
enum class Acceleration { none, squarem };

// The names of the options in the files and interfaces over the library:
// "equal", "unrestricted"; "normal", "t"; "fixed", "per_component", "common",
// "moments"; "auto", "partition", "parameters"; "eigen", "random".
const char* covariance_name(Covariance c);
const char* distribution_name(Distribution d);
const char* nu_option_name(NuOption o);
const char* start_name(StartKind s);
const char* loadings_name(LoadingsInit l);
const char* stopping_name(Stopping s);  // "aitken", "legacy"
const char* starts_name(Starts s);      // "strong", "legacy"
const char* path_name(Path p);          // "auto", "dense", "low-rank"
const char* acceleration_name(Acceleration a);  // "none", "squarem"
// The option of one of those names into value; false (value unchanged) for
// any other text.
bool covariance_named(const std::string& name, Covariance& value);
bool distribution_named(const std::string& name, Distribution& value);
bool nu_option_named(const std::string& name, NuOption& value);
bool start_named(const std::string& name, StartKind& value);
bool loadings_named(const std::string& name, LoadingsInit& value);
bool stopping_named(const std::string& name, Stopping& value);
bool starts_named(const std::string& name, Starts& value);
bool path_named(const std::string& name, Path& value);
bool acceleration_named(const std::string& name, Acceleration& value);

// The tolerance each stopping rule takes by default: aitken 1e-5 (absolute,
// in log-likelihood units), legacy 0.001 in single precision (relative).
double default_tol(Stopping s);
// Whether a final fit whose log-likelihoods so far are `trace` (iteration 1
// first) has met the stopping rule with tolerance tol: the test the fits run,
// for callers that run the passes of a fit themselves.
bool stopping_met(Stopping s, double tol, const std::vector<double>& trace);
// The floor of the specific variances by default, as a share of each
// variable's variance.
inline constexpr double kDefaultDFloor = 1e-3;

// n observations of p variables, observation-major: x[j * p + k].
struct Dataset {
    int n = 0;
    int p = 0;
    std::vector<double> x;
    std::vector<std::string> names;  // p column names, or empty
};

// n observations of p variables, observation-major (x[j * p + k]), in the
// caller's storage: fit, score, factor_scores and bootstrap_lrt read it in
// place, without a copy (a scaled fit standardises one copy; a bootstrap
// holds one copy beside its samples), and the caller keeps it alive and
// unchanged until the call returns.
struct DataView {
    int n = 0;
    int p = 0;
    const double* x = nullptr;
};
DataView view_of(const Dataset& d);

// The parameters of a fitted mixture of g components, p variables, q factors.
// Layouts: means g x p [i * p + k]; loadings g x p x q [(i * p + k) * q + l];
// specific_variances g x p. Under equal covariance matrices every component
// holds the same loadings and specific variances.
struct Mixture {
    int g = 0;
    int p = 0;
    int q = 0;
    Covariance covariance = Covariance::unrestricted;
    bool common_d = false;
    Distribution distribution = Distribution::normal;
    NuOption nu_option = NuOption::per_component;  // t components only
    std::vector<double> weights;             // g mixing proportions
    std::vector<double> means;               // g x p
    std::vector<double> loadings;            // g x p x q
    std::vector<double> specific_variances;  // g x p
    std::vector<double> nu;                  // g degrees of freedom (t), else empty
    // A model of a scaled run lives on the standardised scale: an observation
    // x is scored as (x - centre) / scale. Both empty for an unscaled model.
    std::vector<double> centre, scale;
};

// Full covariance matrices B B' + D, g x p x p [(i * p + r) * p + c].
std::vector<double> covariances(const Mixture& m);


// Stored parameters to start from: proportions, means and full covariance
// matrices (g x p x p, only the lower triangle is read).
struct StoredParameters {
    std::vector<double> weights;
    std::vector<double> means;
    std::vector<double> covariances;
};

// The automatic start search; its defaults are the dialogue's usual answers.
// The starts of each kind: a count given runs exactly that many (0: none of
// that kind); left unset, kDefaultStarts, which the strong search grows to
// at least 2 g for g components.
inline constexpr int kDefaultStarts = 10;
struct SearchOptions {
    std::optional<int> random_starts;
    double subsample_percent = 100.0;  // share of the data each random start draws from
    std::optional<int> kmeans_starts;
    LoadingsInit loadings = LoadingsInit::eigen;
    // The generator's three seeds; a first seed of 0 keeps the generator's own
    // state after its self-test, as the dialogue does.
    std::array<int, 3> seeds = {0, 0, 0};
    // Strong starts on more observations than this: the starts are fitted on
    // this many rows drawn once from the seeds (the final fit uses all of
    // them); 0: on all rows. See docs/large_n.md.
    long long sample = 100000;
};

struct FitRequest {
    int g_min = 1;  // components: one g (g_min == g_max) or the range g_min..g_max
    int g_max = 1;
    int q = 1;      // factors
    Covariance covariance = Covariance::unrestricted;
    bool common_d = false;  // one D for all components (always so under equal matrices)
    Distribution distribution = Distribution::normal;
    NuOption nu_option = NuOption::per_component;
    // Starting (option fixed: fixed) degrees of freedom: one value for all
    // components, or one per component of g_max; unused for moments.
    std::vector<double> nu = {30.0};
    StartKind start = StartKind::automatic;
    std::vector<int> partition;   // start == partition: n labels in 1..g_max
    StoredParameters parameters;  // start == parameters
    SearchOptions search;
    Starts starts = Starts::strong;
    Stopping stopping = Stopping::aitken;      // the final fit's test, with tol
    double tol = 1e-5;                         // default_tol(stopping); used as given
    int max_iter = 1500;                       // final fit
    // Each fit of the start search is a short one: the relative change of its
    // log-likelihood below search_tol over 10 iterations (the legacy rule), by
    // default that rule's own tolerance, default_tol(Stopping::legacy); a
    // value given is used as given.
    double search_tol = static_cast<double>(0.001f);
    int search_max_iter = 1500;
    // Every specific variance of every start and step is kept at or above
    // d_floor times its variable's variance (for a constant variable, times
    // the mean variance of the others); 0: no floor.
    double d_floor = kDefaultDFloor;
    bool scale = false;  // standardise every column first
    int threads = 0;     // 0: the engine's choice
    Path path = Path::automatic;
    // Factor-analyser steps after each M-step of a dense fit: 0 takes the
    // path's own (10 under the aitken rule, 1 under the legacy rule; the
    // low-rank path always takes 1, as each step needs a pass over the data).
    int factor_steps = 0;
    // The final fit's extrapolation (dense path; the aitken rule only; none
    // in dialogue_request()). Its iteration limit max_iter counts passes.
    Acceleration acceleration = Acceleration::squarem;
};

// The path a fit of `request` on n observations of p variables takes:
// request.path unless automatic; then low_rank where the dense path's p x p
// matrices cannot be had or where its measured cost per iteration exceeds
// the low-rank path's (docs/lowrank.md), dense otherwise. The low-rank path
// needs a partition or the automatic search with strong starts.
Path chosen_path(const FitRequest& request, int n, int p);

// A request under the dialogue's rules (legacy stopping with its tolerances,
// 0.001 in single precision, legacy starts, no floor): the same numbers as the
// dialogue, digit for digit.
FitRequest dialogue_request();

// The rulebook. Every rule of a request, checked in one place; each returns
// the broken rules in the order of the fields (empty: the request can run).
// validate(request): the rules the request holds on its own, without data (a
// front end may call it before reading any); validate(data, request): those
// and the data's, and the rules that tie them (partition and parameter sizes).
std::vector<RuleBreak> validate(const FitRequest& request);
std::vector<RuleBreak> validate(const Dataset& data, const FitRequest& request);
std::vector<RuleBreak> validate(const DataView& data, const FitRequest& request);
// The bootstrap's: a fit request's, automatic starts, one g, replications >= 0.
std::vector<RuleBreak> validate_bootstrap(const FitRequest& request, int replications);
std::vector<RuleBreak> validate_bootstrap(const Dataset& data, const FitRequest& request, int replications);
std::vector<RuleBreak> validate_bootstrap(const DataView& data, const FitRequest& request, int replications);
// A model as input (score, factor_scores, sample, covariances, a model read
// from a file): sizes by g, p and q, the options within their sets, finite
// values, proportions not negative and summing to 1 (within 1e-6), specific
// variances, nu of t components and scales above 0, the standardisation.
std::vector<RuleBreak> validate(const Mixture& model);
// A model and data to score under it: the model's and the data's rules and the
// same p.
std::vector<RuleBreak> validate(const Mixture& model, const Dataset& data);
std::vector<RuleBreak> validate(const Mixture& model, const DataView& data);
// sample(model, n, seeds): the model's rules, non-negative proportions and
// specific variances, n >= 1 ("sample.n") and seeds in the generator's range.
std::vector<RuleBreak> validate_sample(const Mixture& model, int n, const std::array<int, 3>& seeds);
// The storage a call holds beyond the caller's data, in bytes: a copy of the
// data (a scaled fit, a bootstrap), the per-observation arrays (n x g
// posteriors and t-weights of the run and of the results it returns, the
// search's and the fits' work), and the work of the threads and components.
struct StorageNeed {
    double data = 0.0;
    double per_observation = 0.0;
    double work = 0.0;
    double total() const { return data + per_observation + work; }
};
// What fit (bootstrap false) or bootstrap_lrt (true) of `request` on n x p
// data holds at most; an upper bound, not a measurement. With `lines` (a
// call whose Callbacks take the lines) each final fit's posteriors are
// copied for them rather than moved into the result (n x g more).
StorageNeed fit_storage(long long n, int p, const FitRequest& request, bool bootstrap = false,
                        bool lines = false);
// Throws StorageRefused when fit_storage(n, p, request, bootstrap) exceeds
// obtainable_memory() (no check when that is 0); fit and bootstrap_lrt call
// it before they read a value.
void check_fit_storage(long long n, int p, const FitRequest& request, bool bootstrap = false);
// The bytes the process can still take (the system's available memory and
// swap, within the memory cgroups' limits); 0 when they cannot be read.
unsigned long long obtainable_memory();
// "9.12 GB" (decimal units, three figures; bytes below 1 kB).
std::string bytes_text(double bytes);
// A call refused before it began because its storage cannot be had; what()
// is one line with the figures (need, room).
struct StorageRefused : std::bad_alloc {
    double need = 0.0, room = 0.0;
    std::string text;
    StorageRefused(double need_bytes, double room_bytes, std::string line)
        : need(need_bytes), room(room_bytes), text(std::move(line)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// One start of the automatic search.
struct StartRecord {
    bool kmeans = false;   // a k-means start, else a random (or the correlation) start
    int index = 0;         // 1-based within its kind
    double log_likelihood = 0.0;  // NaN when the start failed
    int status = 0;        // the program's code of its short fit (0 fine)
    bool accepted = false; // counted as an acceptable start
    bool correlation = false;  // the low-rank path's partition from the observations' correlations
};

// What marks a fit as doubtful. Degenerate ones (the log-likelihood fell,
// a component too small, more parameters than observations) are not chosen
// by a criterion unless asked; the others are warnings.
enum FitFlag : unsigned {
    flag_not_converged = 1u << 0,     // the iteration limit ended it
    flag_likelihood_fell = 1u << 1,   // the trace fell by more than rounding
    flag_small_component = 1u << 2,   // a component holds fewer than q + 1 observations (sum of posteriors)
    flag_at_floor = 1u << 3,          // a specific variance of a varying variable sits at its floor
    flag_not_identified = 1u << 4,    // (p - q)^2 < p + q: counted as the full covariance it equals
    flag_overparameterised = 1u << 5, // more free parameters than observations
};
inline constexpr unsigned kDegenerateFlags = flag_likelihood_fell | flag_small_component | flag_overparameterised;
// The flags' names, comma-separated ("" for none): not_converged,
// likelihood_fell, small_component, at_floor, not_identified, overparameterised.
std::string flag_text(unsigned flags);

// How a final fit ended: ok; a warning (the fit ran to its end):
// last_finite_iteration, kmeans_not_converged, nu_capped, zero_density; or a
// failure that ended it early: the others. `other` is a code of none of these.
enum class FitStatus {
    ok,
    kmeans_failed,
    not_positive_definite,
    no_finite_loglik,
    singular,
    empty_component,
    generator_failed,
    last_finite_iteration,
    kmeans_not_converged,
    nu_capped,
    zero_density,
    other,
};
// The status of one of the program's codes, and back (other: -1); the name
// ("ok", "not_positive_definite", ...) and the one-line meaning ("" for ok).
FitStatus fit_status_of(int code);
int status_code(FitStatus s);
const char* fit_status_name(FitStatus s);
std::string fit_status_text(FitStatus s);

// The final fit for one g.
struct FitOutcome {
    int g = 0;
    int q = 0;
    FitStatus fit_status = FitStatus::ok;  // how it ended
    int status = 0;            // the program's code: 0 fine, < 0 a warning, > 0 the fit ended early
    std::string status_text;   // one-line meaning of status ("" for 0)
    bool skipped = false;      // no start was accepted: no fit, no parameters
    double log_likelihood = 0.0;  // NaN when the fit gave none
    int iterations = 0;              // the points of trace
    int passes = 0;                  // passes over the data: iterations and refused extrapolations
    bool converged = false;
    std::vector<double> trace;       // log-likelihood at each iteration
    Mixture model;
    std::vector<double> posteriors;  // n x g [j * g + i]
    std::vector<double> tweights;    // n x g t-weights u (t components; empty for normal ones, all 1)
    std::vector<StartRecord> starts; // the search's starts, in the order run
    unsigned flags = 0;              // FitFlag bits (0 for a skipped fit)
    Path path = Path::dense;         // the computation that ran (never automatic)
    bool degenerate() const { return (flags & kDegenerateFlags) != 0; }
};

struct RunResult {
    std::vector<FitOutcome> fits;  // one per g, g_min first
    std::vector<double> centre, scale;  // the standardisation of a scaled run
    int threads = 0;                    // the threads the call ran on at most (usable_threads)
};

// Progress of a run: after each EM iteration of a final fit, and after each
// start of a search.
struct Progress {
    enum class Kind { iteration, start } kind = Kind::iteration;
    int g = 0;
    int iteration = 0;       // kind iteration
    int start = 0;           // kind start: starts done
    int starts_total = 0;
    double log_likelihood = 0.0;
};

// The streams of the program's lines: the console, the report, the result
// script, the model file, the bootstrap file; error is what the program
// writes to standard error.
enum class Stream { console, report, result_script, model_file, bootstrap_file, error };
const char* stream_name(Stream s);  // "console", "report", "result_script", ...
// Each call one whole line of a stream, without its newline.
using LineSink = std::function<void(Stream stream, std::string_view line)>;
using ProgressFn = std::function<void(const Progress&)>;

struct Callbacks {
    ProgressFn progress;
    LineSink lines;
};

// Fits request.g_min..g_max to data (the dialogue's analyses 1 and 2; each g of a
// range starts its search from the model the previous g left). Same data,
// request and seeds: the same numbers as the dialogue. Throws RequestError.
RunResult fit(const Dataset& data, const FitRequest& request, const Callbacks& cb = {});
RunResult fit(const DataView& data, const FitRequest& request, const Callbacks& cb = {});

// Posterior probabilities and log-densities of new observations under m.
struct Scores {
    std::vector<double> posteriors;   // n x g
    std::vector<double> log_density;  // n, log f(x_j)
    std::vector<int> labels;          // n, 0-based component of the largest posterior (ties: lower)
    double log_likelihood = 0.0;      // sum of log_density
};
Scores score(const Mixture& m, const Dataset& data);
Scores score(const Mixture& m, const DataView& data);

// Factor scores of each observation in the component `labels[j]` (0-based):
// n x q, E(z | x, component) = B' (B B' + D)^-1 (x - mu).
std::vector<double> factor_scores(const Mixture& m, const Dataset& data,
                                  const std::vector<int>& labels);
std::vector<double> factor_scores(const Mixture& m, const DataView& data, const std::vector<int>& labels);

// n observations drawn from m (on m's own scale), with their 0-based
// components, by the program's own simulation: component sizes from the
// proportions, then normal factors and errors (as the bootstrap draws its
// samples, also for a t mixture).
struct Sample {
    Dataset data;
    std::vector<int> labels;
};
Sample sample(const Mixture& m, int n, std::array<int, 3> seeds);

// Free parameters of the model fitted: g - 1 proportions, g p means, the
// covariances, plus the estimated degrees of freedom (g per_component/moments,
// 1 common, 0 fixed/normal). The covariances: loadings pq - q(q-1)/2 per
// component (once under equal matrices) and specific variances p per
// component (once with a common D or equal matrices), but never more than the
// p(p+1)/2 of a full covariance per component: beyond the Ledermann bound
// ((p - q)^2 < p + q) the model counts as the full covariance.
long long free_parameters(const Mixture& m);
// Whether q factors of p variables are identified: (p - q)^2 >= p + q.
bool identified(int p, int q);
// The smallest q at which one component's count reaches the full
// covariance's p(p+1)/2.
int saturating_factors(int p);
// The q from which every covariance matrix is B B' + D (q = p - 1, at least
// 1): a larger q can neither raise the likelihood nor change the count, so a
// range of q stops there. (Between saturating_factors(p) and it, q counts as
// the full covariance but B B' + D is not every covariance: the likelihood
// may still rise.)
int full_factors(int p);

// The fit a criterion chooses among fits: the smallest value among fits with
// a finite value that are not degenerate (any fit when allow_degenerate);
// -1 when none. Ties keep the earlier fit.
int choose_fit(const std::vector<double>& values, const std::vector<unsigned>& flags, bool allow_degenerate);

// Information criteria, smaller is better: BIC = -2 logL + k ln n,
// AIC = -2 logL + 2 k, ICL = BIC - 2 sum_j log tau_j(c_j), c_j the class of j.
struct Criteria {
    long long k = 0;
    double bic = 0.0, aic = 0.0, icl = 0.0;
};
Criteria criteria(const FitOutcome& fit, int n);

// The same criteria of model m from sums formed elsewhere (over chunks): its
// log-likelihood and sum_j log tau_j(c_j) over n observations (NaN: no ICL).
Criteria criteria_from_sums(const Mixture& m, double log_likelihood, double class_log_sum, long long n);

// Three generator seeds from one integer (any value; the same integer always
// gives the same seeds, each inside the generator's range).
std::array<int, 3> seeds_from(std::uint64_t value);

// The threads a call given FitRequest::threads = threads runs on at most:
// threads when above 0, else OMP_NUM_THREADS or every processor; never more
// than the affinity mask and the CPU quota allow, and at least 1.
int usable_threads(int threads);

// Parametric bootstrap of -2 log Lambda for g = request.g_min against g + 1
// (automatic starts): the statistic on the data, its values on B samples
// drawn from the fitted g-component model, and the p-value
// (1 + #{replicates >= observed}) / (1 + B). The dialogue's analysis 3.
// replicates[i] belongs to sample i + 1; a pair of fits that gives no value
// (a fit skipped or abandoned) leaves NaN there, or as the statistic, and a
// NaN replicate is not counted in the p-value.
struct BootstrapResult {
    int g = 0;
    double statistic = 0.0;
    std::vector<double> replicates;
    double p_value = 0.0;
    FitOutcome fit_g, fit_g1;  // the fits to the data
    int threads = 0;           // the threads the call ran on at most (usable_threads)
};
BootstrapResult bootstrap_lrt(const Dataset& data, const FitRequest& request, int replications,
                              const Callbacks& cb = {});
BootstrapResult bootstrap_lrt(const DataView& data, const FitRequest& request, int replications,
                              const Callbacks& cb = {});

}  // namespace torva
