// The library calls over the engine: each call builds the run state and the
// settings the dialogue would have made from the same answers, runs the
// engine's own routines on them, and reads the results back as values. The
// lines the routines write go to the caller's sink (or nowhere) through a
// redirection of the calling thread's units, so calls on several threads do
// not meet.
#include "torva/torva.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "analyses/bootstrap.h"
#include "analyses/fit_driver.h"
#include "analyses/run_setup.h"
#include "analyses/settings.h"
#include "analyses/simulate.h"
#include "engine/em.h"
#include "engine/estep.h"
#include "engine/fit_observer.h"
#include "engine/model_state.h"
#include "parallel/team.h"
#include "numeric/status.h"
#include "factor/factor_step.h"
#include "input/data_reader.h"
#include "input/start_readers.h"
#include "library/density.h"
#include "library/fit_support.h"
#include "library/lowrank_path.h"
#include "library/storage_need.h"
#include "library/validate.h"
#include "numeric/random.h"
#include "report/bootstrap_lines.h"
#include "report/fit_lines.h"
#include "textio/freeform_reader.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Factor-analyser steps after each M-step of a final fit under the library's
// stopping rule: each costs O(g p^2 q), no pass over the data.
constexpr int kFactorSteps = 10;

[[noreturn]] void refuse(const char* field, std::string message) {
    throw RequestError(RuleBreak{field, std::move(message)});
}

// The first broken rule of a request, thrown; nothing when it has none.
void enforce(const std::vector<RuleBreak>& breaks) {
    if (!breaks.empty()) throw RequestError(breaks.front());
}

std::string count_text(long long v) { return std::to_string(v); }

// The engine's codes of the options: the covariance option (1 equal, 2
// unrestricted), the degrees-of-freedom option of t components (1 to 4; 0 for
// normal components) and the kind of start (1 partition, 2 parameters, 3
// automatic).
int covariance_code(Covariance c) { return c == Covariance::equal ? 1 : 2; }
int nu_option_code(NuOption o) {
    switch (o) {
        case NuOption::fixed: return 1;
        case NuOption::per_component: return 2;
        case NuOption::common: return 3;
        case NuOption::moments: return 4;
    }
    return 2;
}
NuOption nu_option_of_code(int code) {
    switch (code) {
        case 1: return NuOption::fixed;
        case 3: return NuOption::common;
        case 4: return NuOption::moments;
        default: return NuOption::per_component;
    }
}
int start_code(StartKind s) {
    switch (s) {
        case StartKind::partition: return 1;
        case StartKind::parameters: return 2;
        case StartKind::automatic: return 3;
    }
    return 3;
}

int nu_code(const FitRequest& spec) {
    return spec.distribution == Distribution::t ? nu_option_code(spec.nu_option) : 0;
}

// The Execution of one call: the threads it asked for (0: the process's
// limit), cut to those usable, so that every loop of the call and the
// result see the same count.
Execution call_execution(int threads) { return Execution{usable_processors(Execution{threads})}; }

// The events of a run: the dialogue's lines when the caller takes them,
// otherwise none (no line is formed).
RunEvents* call_events(const Callbacks& cb) { return cb.lines ? &report_lines() : nullptr; }

// The run state and settings of one call, as the dialogue and the reading
// of the data would have left them.
struct Run {
    State s;
    Settings st;
    Stopping stopping = Stopping::aitken;
    std::vector<bool> varying;  // p: the variable varies in the data
    RunArrays w;  // the centre and scale of a scaled run, the t-weight set-up's memberships
};

// The floors of the specific variances: share times each variable's variance
// (divisor n); a constant variable's floor is share times the mean variance
// of the others, or share itself when no variable varies.
}  // namespace

void standardise_run(Data& d, std::vector<double>& centre, std::vector<double>& scale) {
    RunRequest rq;
    rq.st.iscale = 1.0;
    RunArrays w;
    const SetupStatus status = scale_run(d, rq, w);
    if (!status.ok())
        refuse("Dataset.x", "column " + count_text(status.column + 1) +
                                " has no positive variance, so the data cannot be standardised");
    centre = std::move(w.centre);
    scale = std::move(w.scale);
}

std::vector<double> specific_floors(const Data& d, double share, std::vector<bool>& is_varying) {
    const std::size_t p = static_cast<std::size_t>(d.natt);
    std::vector<double> mean(p, 0.0), var(p, 0.0);
    for (int j = 0; j < d.nind; ++j)
        for (std::size_t k = 0; k < p; ++k) mean[k] += d.row(j)[k];
    for (std::size_t k = 0; k < p; ++k) mean[k] /= d.nind;
    for (int j = 0; j < d.nind; ++j)
        for (std::size_t k = 0; k < p; ++k) {
            const double r = d.row(j)[k] - mean[k];
            var[k] += r * r;
        }
    for (std::size_t k = 0; k < p; ++k) var[k] /= d.nind;
    is_varying.resize(p);
    for (std::size_t k = 0; k < p; ++k) is_varying[k] = var[k] > 0.0;
    return floors_of(share, var);
}

std::vector<double> floors_of(double share, const std::vector<double>& variances) {
    std::vector<double> floor;
    if (!(share > 0.0) || variances.empty()) return floor;
    double sum = 0.0;
    int varying = 0;
    for (double v : variances)
        if (v > 0.0) {
            sum += v;
            ++varying;
        }
    const double fallback = varying > 0 ? sum / varying : 1.0;
    for (double v : variances) floor.push_back(share * (v > 0.0 ? v : fallback));
    return floor;
}

namespace {

// The run of a call on d. The engine reads the caller's values in place
// unless the run must own them (own: a bootstrap writes its samples there;
// a scaled run standardises its own copy).
void prepare(const DataView& d, const FitRequest& spec, int imode, int nboot, bool own, Run& run) {
    State& s = run.s;
    RunRequest rq;
    Settings& st = rq.st;
    st.imode = imode;
    st.gmin = spec.g_min;
    st.gmax = spec.g_max;
    st.istart = static_cast<double>(start_code(spec.start));
    st.iscale = spec.scale ? 1.0 : 0.0;
    st.nboot = nboot;
    st.itmax = {spec.search_max_iter, spec.max_iter};
    st.tol = {spec.search_tol, spec.tol};
    st.aitken = spec.stopping == Stopping::aitken;
    st.factor_steps = spec.factor_steps > 0 ? spec.factor_steps : spec.stopping == Stopping::aitken ? kFactorSteps : 1;
    st.strong_starts = spec.starts == Starts::strong;
    st.squarem = spec.acceleration == Acceleration::squarem;
    const bool automatic = spec.start == StartKind::automatic;
    if (automatic) {
        st.nrand = spec.search.random_starts.value_or(kDefaultStarts);
        st.nkmean = spec.search.kmeans_starts.value_or(kDefaultStarts);
        st.grow_nrand = !spec.search.random_starts;
        st.grow_nkmean = !spec.search.kmeans_starts;
        st.psub = spec.search.subsample_percent;
        // A first seed of 0 keeps the self-test's state (the first becomes
        // 0, as the dialogue has it); stored starts keep that state too.
        rq.seeds = spec.search.seeds;
        if (st.strong_starts) st.search_sample = spec.search.sample;
    }
    const bool equal = spec.covariance == Covariance::equal;
    st.faopts = {1, equal || spec.common_d ? 1 : 0,
                 automatic && spec.search.loadings == LoadingsInit::random ? 1 : 0};

    s.nattq = spec.q;
    s.ncov = covariance_code(spec.covariance);
    s.irobust = nu_code(spec);
    s.store_normal_weights = false;  // normal components' weights are all 1: none stored
    s.stable_logdet = spec.stopping != Stopping::legacy;
    rq.nu = spec.nu;
    rq.partition = spec.partition;
    const StoredParameters& sp = spec.parameters;
    if (spec.start == StartKind::parameters) rq.parameters = ParameterValues{sp.weights, sp.means, sp.covariances};
    // The lines the dialogue writes as it reads the same parameters, only
    // for a caller who takes the lines.
    if (run.s.events) rq.placed = parameter_part_line;

    // The engine reads the caller's values in place unless the run must own
    // them (a bootstrap writes its samples there; a scaled run standardises
    // its own copy).
    const SetupStatus status = prepare_run(s, rq, RunData{d.n, d.p, d.x, own || spec.scale}, run.w);
    if (status.fault == SetupFault::constant_column)
        refuse("Dataset.x", "column " + count_text(status.column + 1) +
                                " has no positive variance, so the data cannot be standardised");
    if (status.fault == SetupFault::parameters_not_invertible)
        refuse("FitRequest.parameters.covariances",
               "the stored matrices cannot be inverted for the moment estimates of nu");
    std::vector<double>().swap(run.w.tau);  // the t-weights' set-up is done with it
    run.st = st;
    run.stopping = spec.stopping;
    if (spec.d_floor > 0.0) s.d_floor = specific_floors(s, spec.d_floor, run.varying);
}

Mixture model_of(const Data& d, const Model& s, const Settings& st, int g, std::span<const double> xb,
                 std::span<const double> xd) {
    Mixture m;
    const std::size_t G = static_cast<std::size_t>(g);
    const std::size_t p = static_cast<std::size_t>(d.natt);
    const std::size_t q = static_cast<std::size_t>(s.nattq);
    m.g = g;
    m.p = d.natt;
    m.q = s.nattq;
    m.covariance = s.ncov == 1 ? Covariance::equal : Covariance::unrestricted;
    m.common_d = st.faopts[1] == 1;
    m.distribution = s.irobust != 0 ? Distribution::t : Distribution::normal;
    if (s.irobust != 0) m.nu_option = nu_option_of_code(s.irobust);
    m.weights.assign(s.t.begin(), s.t.begin() + static_cast<std::ptrdiff_t>(G));
    m.means.assign(s.xmu.begin(), s.xmu.begin() + static_cast<std::ptrdiff_t>(G * p));
    m.loadings.assign(xb.begin(), xb.begin() + static_cast<std::ptrdiff_t>(G * p * q));
    m.specific_variances.assign(xd.begin(), xd.begin() + static_cast<std::ptrdiff_t>(G * p));
    if (s.irobust != 0) m.nu.assign(s.xuu.begin(), s.xuu.begin() + static_cast<std::ptrdiff_t>(G));
    return m;
}

}  // namespace

unsigned fit_flags(const FitOutcome& f, int n, const std::vector<double>& floors, const std::vector<bool>& varying) {
    const Mixture& m = f.model;
    unsigned flags = 0;
    if (!f.converged) flags |= flag_not_converged;
    for (std::size_t k = 1; k < f.trace.size(); ++k) {
        const double before = f.trace[k - 1], now = f.trace[k];
        if (now < before - 1e-9 * (std::abs(before) + 1.0)) flags |= flag_likelihood_fell;
    }
    const std::size_t g = static_cast<std::size_t>(m.g), p = static_cast<std::size_t>(m.p);
    if (f.posteriors.size() == static_cast<std::size_t>(n) * g)
        for (std::size_t i = 0; i < g; ++i) {
            double size = 0.0;
            for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) size += f.posteriors[j * g + i];
            if (size < m.q + 1.0) flags |= flag_small_component;
        }
    if (!floors.empty())
        for (std::size_t i = 0; i < g; ++i)
            for (std::size_t k = 0; k < p; ++k)
                if (varying[k] && m.specific_variances[i * p + k] <= floors[k] * (1.0 + 1e-9)) flags |= flag_at_floor;
    if (!identified(m.p, m.q)) flags |= flag_not_identified;
    if (free_parameters(m) > n) flags |= flag_overparameterised;
    return flags;
}

namespace {

// Collects the final fits and the starts of a run as the engine reports
// them, and passes progress on.
class Collector : public FitObserver {
public:
    // Keeps references to cb and run, so both must outlive the collector. keep is the number of
    // final fits to record; those after it are counted but not stored.
    Collector(const Callbacks& cb, const Run& run, std::size_t keep)
        : cb_(cb), run_(run), keep_(keep) {}

    std::vector<FitOutcome> fits;
    std::size_t finished = 0;

    void iteration(int g, int k, double loglik) override {
        if (!cb_.progress) return;
        Progress pr = progress(Progress::Kind::iteration, g, loglik);
        pr.iteration = k;
        cb_.progress(pr);
    }

    void start_done(int g, const StartOutcome& o, int done, int total) override {
        // Starts that belong to fits beyond the limit are not recorded, otherwise the list would
        // grow through all the replications of a bootstrap. Progress is still passed on for them.
        if (finished < keep_) {
            StartRecord r;
            r.kmeans = o.kmeans;
            r.index = o.index;
            r.log_likelihood = o.loglik;
            r.status = o.status;
            r.accepted = o.accepted;
            starts_.push_back(r);
        }
        if (!cb_.progress) return;
        Progress pr = progress(Progress::Kind::start, g, o.loglik);
        pr.start = done;
        pr.starts_total = total;
        cb_.progress(pr);
    }

    void fit_done(const Data& data, const Model& model, const FinalFit& f) override {
        if (finished++ >= keep_) return;
        FitOutcome out;
        out.g = f.g;
        out.q = model.nattq;
        out.status = f.status;
        out.fit_status = fit_status_of(f.status);
        out.status_text = status_text(f.status);
        out.log_likelihood = f.loglik;
        out.iterations = f.iterations;
        out.passes = f.passes;
        out.converged = f.converged;
        out.trace.assign(f.trace.begin(), f.trace.end());
        out.model = model_of(data, model, run_.st, f.g, f.xb, f.xd);
        out.model.centre = run_.w.centre;
        out.model.scale = run_.w.scale;
        if (f.completed) {
            // With no sink for the lines the fit's own posteriors are taken
            // (the results' lines, which would read them, then go unformed).
            if (!cb_.lines && f.tau_store != nullptr && f.tau_store->size() == f.tau.size())
                out.posteriors = std::move(*f.tau_store);
            else
                out.posteriors.assign(f.tau.begin(), f.tau.end());
            const std::size_t n = static_cast<std::size_t>(data.nind);
            const std::size_t g = static_cast<std::size_t>(f.g);
            const std::size_t G = static_cast<std::size_t>(model.G);
            if (model.irobust == 0) {
                // Normal components' weights are all 1: the result keeps none.
            } else {
                out.tweights.resize(n * g);
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < g; ++i) out.tweights[j * g + i] = model.u[j * G + i];
            }
            restate(data, out);
        }
        keep(std::move(out));
    }

    // The log-likelihood and posteriors of the parameters reported, formed
    // from them in double-precision constants; the fit's flags.
    void restate(const Data& data, FitOutcome& out) const {
        MixtureDensity md;
        if (run_.stopping != Stopping::legacy && mixture_density(out.model,
                                                                     std::span<const double>(data.values(), static_cast<std::size_t>(data.nind) * data.ldx),
                                                                     data.nind, false, md))
            out.log_likelihood = md.log_likelihood;
        out.flags = fit_flags(out, data.nind, run_.s.d_floor, run_.varying);
    }

    void fit_skipped(int g) override {
        // A skipped g takes a place in the results and counts against the limit as a real fit
        // does, so the list keeps one entry for it, with whatever starts were recorded beforehand.
        if (finished++ >= keep_) return;
        FitOutcome out;
        out.g = g;
        out.q = run_.s.nattq;
        out.skipped = true;
        out.log_likelihood = kNaN;
        keep(std::move(out));
    }

private:
    static Progress progress(Progress::Kind kind, int g, double loglik) {
        Progress pr;
        pr.kind = kind;
        pr.g = g;
        pr.log_likelihood = loglik;
        return pr;
    }

    // Keeps a final fit with the starts recorded since the last one.
    void keep(FitOutcome out) {
        // The starts seen since the previous final fit belong to this one. After the move the
        // vector is in an unspecified state, and the clear makes it certainly empty for the next
        // fit.
        out.starts = std::move(starts_);
        starts_.clear();
        fits.push_back(std::move(out));
    }

    const Callbacks& cb_;
    const Run& run_;
    std::size_t keep_;
    std::vector<StartRecord> starts_;
};

// Runs `body` with the calling thread's lines going to the caller's sink;
// the program's own stops become exceptions.
// The stream of a unit's lines; false for a unit no library call writes.
bool stream_of(int unit, Stream& stream) {
    switch (unit) {
        case kConsole: stream = Stream::console; return true;
        case kReport: stream = Stream::report; return true;
        case kScript: stream = Stream::result_script; return true;
        case kModel: stream = Stream::model_file; return true;
        case kBoot: stream = Stream::bootstrap_file; return true;
        case kStderr: stream = Stream::error; return true;
        default: return false;
    }
}

units::LineHandler unit_lines(const LineSink& sink) {
    if (!sink) return {};
    return [&sink](int unit, std::string_view line) {
        Stream stream{};
        if (stream_of(unit, stream)) sink(stream, line);
    };
}

template <class Body>
void with_lines(const Callbacks& cb, Body&& body) {
    units::Redirect redirect(unit_lines(cb.lines));
    try {
        body();
    } catch (const ProgramStop& stop) {
        throw RunStopped(stop.status);
    } catch (const GeneratorUnavailable&) {
        if (cb.lines) write_failure({Failure::generator_unavailable});
        throw RunStopped(0);
    }
}

// A state holding m's parameters over the observations of d (standardised
// as m was), with Sigma^-1 and log|Sigma| of every component.
struct Scored {
    State s;
    std::vector<double> xvinv, xlogdet;
};

// The data of a scoring call into s: in place, or standardised as m was
// (a copy), with m's sizes and options.
void load_data(const Mixture& m, const DataView& d, State& s) {
    enforce(validate(m, d));
    s.nind = d.n;
    s.natt = d.p;
    s.nattq = m.q;
    s.ncov = covariance_code(m.covariance);
    s.irobust = m.distribution == Distribution::t ? nu_option_code(m.nu_option) : 0;
    s.ldx = d.p;
    if (m.centre.empty()) s.view = d.x;
    if (!m.centre.empty()) {
        const std::size_t p = static_cast<std::size_t>(d.p);
        s.x.assign(d.x, d.x + static_cast<std::size_t>(d.n) * p);
        for (std::size_t j = 0; j < static_cast<std::size_t>(d.n); ++j)
            for (std::size_t k = 0; k < p; ++k)
                s.x[j * p + k] = (s.x[j * p + k] - m.centre[k]) / m.scale[k];
    }
}

void load_model(const Mixture& m, const DataView& d, Scored& sc) {
    State& s = sc.s;
    load_data(m, d, s);
    // Only the fixed-option layout is needed to evaluate the densities, and
    // no more factors than variables (B B' has rank p at most).
    int q_used = m.q;
    const std::vector<double> loadings = loadings_for_sigma(m, q_used);
    s.nattq = q_used;
    const int irobust = s.irobust;
    s.irobust = irobust != 0 ? 1 : 0;
    s.store_normal_weights = false;  // no weights are read here
    allocate_model(s, m.g);
    s.irobust = irobust;
    std::copy(m.weights.begin(), m.weights.end(), s.t.begin());
    std::copy(m.means.begin(), m.means.end(), s.xmu.begin());
    if (!m.nu.empty()) std::copy(m.nu.begin(), m.nu.end(), s.xuu.begin());
    sc.xvinv.assign(static_cast<std::size_t>(m.g) * s.pp(), 0.0);
    sc.xlogdet.assign(static_cast<std::size_t>(m.g), 0.0);
    FactorWork work;
    work.size(m.p, q_used);
    units::Redirect quiet{units::LineHandler()};
    const int ier = static_cast<int>(
        fsasigma(m.p, q_used, SigmaFactors{0, m.g, m.specific_variances, loadings}, sc.xlogdet, sc.xvinv, work));
    if (ier > 0)
        refuse("Mixture.specific_variances", "B B' + D cannot be inverted (status " + count_text(ier) + ")");
    for (std::size_t i = 0; i < static_cast<std::size_t>(m.g); ++i) {
        bool finite = std::isfinite(sc.xlogdet[i]);
        for (std::size_t k = 0; k < s.pp(); ++k) finite = finite && std::isfinite(sc.xvinv[i * s.pp() + k]);
        if (!finite)
            refuse("Mixture.specific_variances", "B B' + D of component " + count_text(static_cast<long long>(i) + 1) +
                                                     " cannot be inverted in double precision (its inverse or "
                                                     "log-determinant is not finite)");
    }
}

// One step of SplitMix64: the state moves on by a fixed odd constant and the result is a scrambled
// copy of it. The unsigned products wrap by definition of the type. The state is a reference, so
// successive calls give different numbers.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::vector<double> covariances(const Mixture& m) {
    enforce(validate(m));
    check_call_storage("covariances", 8.0L * m.g * m.p * m.p);
    const std::size_t g = static_cast<std::size_t>(m.g);
    const std::size_t p = static_cast<std::size_t>(m.p);
    const std::size_t q = static_cast<std::size_t>(m.q);
    std::vector<double> out(g * p * p, 0.0);
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t r = 0; r < p; ++r)
            for (std::size_t c = 0; c < p; ++c) {
                double sum = 0.0;
                for (std::size_t l = 0; l < q; ++l)
                    sum += m.loadings[(i * p + r) * q + l] * m.loadings[(i * p + c) * q + l];
                if (r == c) sum += m.specific_variances[i * p + r];
                out[(i * p + r) * p + c] = sum;
            }
    return out;
}

RunResult fit(const Dataset& data, const FitRequest& spec, const Callbacks& cb) {
    enforce(validate(data, spec));
    return fit(view_of(data), spec, cb);
}

RunResult fit(const DataView& data, const FitRequest& spec, const Callbacks& cb) {
    enforce(validate(data, spec));
    check_path(data, spec);
    check_storage(fit_storage(data.n, data.p, spec, false, static_cast<bool>(cb.lines)));
    if (chosen_path(spec, data.n, data.p) == Path::low_rank) return fit_low_rank(data, spec, cb);
    auto run = std::make_unique<Run>();
    run->s.exec = call_execution(spec.threads);
    run->s.events = call_events(cb);
    RunResult result;
    result.threads = run->s.exec.threads;
    with_lines(cb, [&] {
        prepare(data, spec, spec.g_min == spec.g_max ? 2 : 3, 0, false, *run);
        Collector collect(cb, *run, std::numeric_limits<std::size_t>::max());
        run->s.observer = &collect;
        Settings& st = run->st;
        std::vector<double> xsamp;
        fit_range(run->s, st, st.gmin, st.gmax, xsamp, 0);
        run->s.observer = nullptr;
        result.fits = std::move(collect.fits);
    });
    result.centre = run->w.centre;
    result.scale = run->w.scale;
    return result;
}

Scores score(const Mixture& m, const Dataset& data) {
    enforce(validate(m, data));
    return score(m, view_of(data));
}

Scores score(const Mixture& m, const DataView& data) {
    enforce(validate(m, data));
    // The data on the model's scale, posteriors, log-densities and labels,
    // and each component's terms (with no more factors than variables).
    const long double q_used = std::min(m.q, m.p);
    check_call_storage("score", 8.0L * data.n * (static_cast<long double>(data.p) + 2.0L * m.g + 2.0L) +
                                    8.0L * m.g * q_used * (static_cast<long double>(m.p) + q_used));
    // The observations on the model's own scale.
    std::vector<double> scaled;
    const std::size_t values = static_cast<std::size_t>(data.n) * static_cast<std::size_t>(data.p);
    std::span<const double> x(data.x, values);
    if (!m.centre.empty()) {
        const std::size_t p = static_cast<std::size_t>(data.p);
        scaled.resize(values);
        for (std::size_t j = 0; j < static_cast<std::size_t>(data.n); ++j)
            for (std::size_t k = 0; k < p; ++k) scaled[j * p + k] = (data.x[j * p + k] - m.centre[k]) / m.scale[k];
        x = scaled;
    }
    MixtureDensity md;
    if (!mixture_density(m, x, data.n, true, md))
        refuse("Mixture.specific_variances", "B B' + D cannot be inverted (a specific variance is not above 0)");
    Scores out;
    out.posteriors = std::move(md.posteriors);
    out.log_density = std::move(md.log_density);
    out.log_likelihood = md.log_likelihood;
    // An observation of density 0 under every component (its distance to
    // every mean overflows) has no posteriors to classify it by.
    for (std::size_t j = 0; j < out.log_density.size(); ++j)
        if (!(out.log_density[j] > -std::numeric_limits<double>::infinity()))
            refuse("Dataset.x", "observation " + count_text(static_cast<long long>(j) + 1) +
                                    " has density 0 under every component of the model (it lies too far from "
                                    "every mean), so it cannot be classified");
    const std::size_t g = static_cast<std::size_t>(m.g);
    out.labels.assign(static_cast<std::size_t>(data.n), 0);
    for (std::size_t j = 0; j < static_cast<std::size_t>(data.n); ++j) {
        const double* tj = out.posteriors.data() + j * g;
        std::size_t best = 0;
        for (std::size_t i = 1; i < g; ++i)
            if (tj[i] > tj[best]) best = i;
        out.labels[j] = static_cast<int>(best);
    }
    return out;
}

std::vector<double> factor_scores(const Mixture& m, const Dataset& data, const std::vector<int>& labels) {
    enforce(validate(m, data));
    return factor_scores(m, view_of(data), labels);
}

std::vector<double> factor_scores(const Mixture& m, const DataView& data, const std::vector<int>& labels) {
    check_labels(labels, data.n, m.g);
    const std::size_t p = static_cast<std::size_t>(m.p);
    const std::size_t q = static_cast<std::size_t>(m.q);
    // beta_i = Sigma_i^-1 B_i (p x q), then E(z | x) = beta_i' (x - mu_i).
    std::vector<double> beta(static_cast<std::size_t>(m.g) * p * q, 0.0);
    Scored sc;
    if (many_variables(m.p, m.q)) {
        // As the low-rank path forms it, without a p x p matrix:
        // beta = D^-1 B (I + B' D^-1 B)^-1, a q x q Cholesky solve per row.
        check_call_storage("factor_scores", 8.0L * data.n * (static_cast<long double>(data.p) + m.q) +
                                                8.0L * m.g * m.p * (2.0L * m.q));
        load_data(m, data, sc.s);
        std::vector<double> mq(q * q), wrow(q);
        for (std::size_t i = 0; i < static_cast<std::size_t>(m.g); ++i) {
            const double* b = m.loadings.data() + i * p * q;
            const double* d = m.specific_variances.data() + i * p;
            // M = I + B' D^-1 B, then its Cholesky factor L (lower, in mq).
            for (std::size_t a = 0; a < q; ++a)
                for (std::size_t c = 0; c <= a; ++c) {
                    double sum = a == c ? 1.0 : 0.0;
                    for (std::size_t k = 0; k < p; ++k) sum += b[k * q + a] * b[k * q + c] / d[k];
                    mq[a * q + c] = sum;
                }
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t c = 0; c <= a; ++c) {
                    double sum = mq[a * q + c];
                    for (std::size_t l = 0; l < c; ++l) sum -= mq[a * q + l] * mq[c * q + l];
                    mq[a * q + c] = a == c ? std::sqrt(sum) : sum / mq[c * q + c];
                }
            }
            for (std::size_t k = 0; k < p; ++k) {
                // Row k of D^-1 B times M^-1: solve L L' x = (B_k / d_k)'.
                for (std::size_t a = 0; a < q; ++a) {
                    double sum = b[k * q + a] / d[k];
                    for (std::size_t l = 0; l < a; ++l) sum -= mq[a * q + l] * wrow[l];
                    wrow[a] = sum / mq[a * q + a];
                }
                for (std::size_t a = q; a-- > 0;) {
                    double sum = wrow[a];
                    for (std::size_t l = a + 1; l < q; ++l) sum -= mq[l * q + a] * wrow[l];
                    wrow[a] = sum / mq[a * q + a];
                }
                std::copy(wrow.begin(), wrow.end(), beta.begin() + static_cast<std::ptrdiff_t>((i * p + k) * q));
            }
        }
    } else {
        // The data's copy and the scores; per component Sigma^-1 and Sigma^-1 B.
        check_call_storage("factor_scores", 8.0L * data.n * (static_cast<long double>(data.p) + m.q) +
                                                8.0L * m.g * m.p * (static_cast<long double>(m.p) + 2.0L * m.q));
        load_model(m, data, sc);
        const std::size_t pp = sc.s.pp();
        for (std::size_t i = 0; i < static_cast<std::size_t>(m.g); ++i)
            for (std::size_t k = 0; k < p; ++k)
                for (std::size_t l = 0; l < q; ++l) {
                    double sum = 0.0;
                    for (std::size_t c = 0; c < p; ++c)
                        sum += sc.xvinv[i * pp + ic(static_cast<int>(k), static_cast<int>(c))] *
                               m.loadings[(i * p + c) * q + l];
                    beta[(i * p + k) * q + l] = sum;
                }
    }
    std::vector<double> out(static_cast<std::size_t>(data.n) * q, 0.0);
    for (std::size_t j = 0; j < static_cast<std::size_t>(data.n); ++j) {
        const std::size_t i = static_cast<std::size_t>(labels[j]);
        const double* xj = sc.s.row(static_cast<int>(j));
        const double* mu = m.means.data() + i * p;
        for (std::size_t l = 0; l < q; ++l) {
            double sum = 0.0;
            for (std::size_t k = 0; k < p; ++k) sum += beta[(i * p + k) * q + l] * (xj[k] - mu[k]);
            out[j * q + l] = sum;
        }
    }
    return out;
}

Sample sample(const Mixture& m, int n, std::array<int, 3> seeds) {
    enforce(validate_sample(m, n, seeds));
    // The sample, its labels and the simulation's factors and errors.
    check_call_storage("sample", 8.0L * n * (2.0L * m.p + m.q + 2.0L) + 8.0L * m.g * m.p * (m.q + 2.0L));
    State s;
    s.nind = n;
    s.natt = m.p;
    s.nattq = m.q;
    s.ncov = covariance_code(m.covariance);
    s.store_normal_weights = false;  // no weights are read here
    allocate_model(s, m.g);
    std::copy(m.weights.begin(), m.weights.end(), s.t.begin());
    std::copy(m.means.begin(), m.means.end(), s.xmu.begin());
    Sample out;
    out.data.n = n;
    out.data.p = m.p;
    out.data.x.assign(static_cast<std::size_t>(n) * m.p, 0.0);
    out.labels.assign(static_cast<std::size_t>(n), 0);
    with_lines({}, [&] {
        test_generator(s);
        RunRequest rq;
        rq.seeds = seeds;
        set_seeds(s, rq);
        // The simulation's notes have no caller to take their lines.
        const std::vector<Note> notes =
            makesample(s, s.rng, {s.nind, s.natt, m.g, m.specific_variances, m.loadings}, {out.data.x, out.labels}, true);
        (void)notes;
    });
    return out;
}

long long free_parameters(const Mixture& m) {
    check_parameter_count(m);
    const long long g = m.g, p = m.p, q = std::min(m.q, m.p);
    const long long loadings = p * q - q * (q - 1) / 2;
    const long long full = p * (p + 1) / 2;
    const bool equal = m.covariance == Covariance::equal;
    const long long sets = equal ? 1 : g;  // covariance matrices estimated
    long long cov = sets * loadings + ((equal || m.common_d) ? p : g * p);
    cov = std::min(cov, sets * full);
    long long k = (g - 1) + g * p + cov;
    if (m.distribution == Distribution::t) {
        if (m.nu_option == NuOption::per_component || m.nu_option == NuOption::moments) k += g;
        else if (m.nu_option == NuOption::common) k += 1;
    }
    return k;
}

int full_factors(int p) { return std::max(p - 1, 1); }

bool identified(int p, int q) {
    const long long d = static_cast<long long>(p) - q;
    return d * d >= static_cast<long long>(p) + q;
}

int saturating_factors(int p) {
    const long long full = static_cast<long long>(p) * (p + 1) / 2;
    for (long long q = 1; q < p; ++q)
        if (p * q + p - q * (q - 1) / 2 >= full) return static_cast<int>(q);
    return std::max(p, 1);
}

int choose_fit(const std::vector<double>& values, const std::vector<unsigned>& flags, bool allow_degenerate) {
    int best = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        if (!allow_degenerate && i < flags.size() && (flags[i] & kDegenerateFlags) != 0) continue;
        if (best < 0 || values[i] < values[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
    }
    return best;
}

std::string flag_text(unsigned flags) {
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {flag_not_converged, "not_converged"},   {flag_likelihood_fell, "likelihood_fell"},
        {flag_small_component, "small_component"}, {flag_at_floor, "at_floor"},
        {flag_not_identified, "not_identified"}, {flag_overparameterised, "overparameterised"}};
    std::string text;
    for (const auto& [bit, name] : kNames)
        if (flags & bit) {
            if (!text.empty()) text += ",";
            text += name;
        }
    return text;
}

bool stopping_met(Stopping s, double tol, const std::vector<double>& trace) {
    const int iter = static_cast<int>(trace.size());
    return s == Stopping::aitken ? aitken_converged(iter, tol, trace) : converged(iter, tol, trace);
}

double default_tol(Stopping s) { return s == Stopping::legacy ? static_cast<double>(0.001f) : 1e-5; }

FitRequest dialogue_request() {
    FitRequest r;
    r.stopping = Stopping::legacy;
    r.tol = default_tol(Stopping::legacy);
    r.starts = Starts::legacy;
    r.d_floor = 0.0;
    r.acceleration = Acceleration::none;
    return r;
}

Criteria criteria(const FitOutcome& fit, int n) {
    check_criteria_request(fit, n);
    if (fit.skipped) {
        Criteria c;
        c.bic = c.aic = c.icl = kNaN;
        return c;
    }
    const std::size_t g = static_cast<std::size_t>(fit.g);
    double entropy = 0.0;
    if (g > 0 && fit.posteriors.size() >= static_cast<std::size_t>(n) * g) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
            const double* tj = fit.posteriors.data() + j * g;
            std::size_t best = 0;
            for (std::size_t i = 1; i < g; ++i)
                if (tj[i] > tj[best]) best = i;
            entropy += std::log(tj[best]);
        }
    } else {
        entropy = kNaN;
    }
    return criteria_from_sums(fit.model, fit.log_likelihood, entropy, n);
}

Criteria criteria_from_sums(const Mixture& m, double log_likelihood, double class_log_sum, long long n) {
    if (n < 1) refuse("criteria.n", "expected at least 1 observation, got " + std::to_string(n));
    Criteria c;
    c.k = free_parameters(m);
    const double k = static_cast<double>(c.k);
    c.bic = -2.0 * log_likelihood + k * std::log(static_cast<double>(n));
    c.aic = -2.0 * log_likelihood + 2.0 * k;
    c.icl = c.bic - 2.0 * class_log_sum;
    return c;
}

int usable_threads(int threads) { return usable_processors(Execution{threads}); }

// Spreads one 64-bit number over the three seeds in a repeatable way. The 1 added after the
// remainder keeps a seed from being 0, which as first seed would mean that the generator's own
// state is to be used.
std::array<int, 3> seeds_from(std::uint64_t value) {
    // The generator's three seeds lie in 1..30268, 1..30306 and 1..30322.
    static constexpr std::uint64_t kRange[3] = {30268, 30306, 30322};
    std::uint64_t state = value;
    std::array<int, 3> seeds{};
    for (int k = 0; k < 3; ++k) seeds[static_cast<std::size_t>(k)] = static_cast<int>(1 + splitmix(state) % kRange[k]);
    return seeds;
}

namespace {

// The statistics of a bootstrap as it tells them (the data's first), each
// event passed on to the dialogue's lines when the caller takes them.
class Statistics : public BootstrapEvents {
public:
    explicit Statistics(std::unique_ptr<BootstrapEvents> lines) : lines_(std::move(lines)) {}
    std::vector<double> values;

    void started() override { pass([&](BootstrapEvents& e) { e.started(); }); }
    void replicate_begun(const ReplicateForm& f, int g) override {
        pass([&](BootstrapEvents& e) { e.replicate_begun(f, g); });
    }
    void larger_begun(const ReplicateForm& f, int g1) override {
        pass([&](BootstrapEvents& e) { e.larger_begun(f, g1); });
    }
    void criterion(const FitCriterion& c) override { pass([&](BootstrapEvents& e) { e.criterion(c); }); }
    void statistic(int r, double value) override {
        values.push_back(value);
        pass([&](BootstrapEvents& e) { e.statistic(r, value); });
    }
    void sample_drawn(std::span<const double> x, int n, int p) override {
        pass([&](BootstrapEvents& e) { e.sample_drawn(x, n, p); });
    }
    void replicate_ended(int r) override { pass([&](BootstrapEvents& e) { e.replicate_ended(r); }); }
    void replicates_refused() override { pass([&](BootstrapEvents& e) { e.replicates_refused(); }); }
    void summary(int g, const BootstrapValues& v) override { pass([&](BootstrapEvents& e) { e.summary(g, v); }); }

private:
    template <class Tell>
    void pass(Tell&& tell) {
        if (lines_) tell(*lines_);
    }
    std::unique_ptr<BootstrapEvents> lines_;
};

}  // namespace

BootstrapResult bootstrap_lrt(const Dataset& data, const FitRequest& spec, int replications, const Callbacks& cb) {
    enforce(validate_bootstrap(data, spec, replications));
    return bootstrap_lrt(view_of(data), spec, replications, cb);
}

BootstrapResult bootstrap_lrt(const DataView& data, const FitRequest& spec, int replications, const Callbacks& cb) {
    enforce(validate_bootstrap(data, spec, replications));
    check_storage(fit_storage(data.n, data.p, spec, true, static_cast<bool>(cb.lines)));
    auto run = std::make_unique<Run>();
    run->s.exec = call_execution(spec.threads);
    run->s.events = call_events(cb);
    BootstrapResult result;
    result.g = spec.g_min;
    result.threads = run->s.exec.threads;
    Statistics statistics(cb.lines ? std::make_unique<BootstrapLines>(std::string()) : nullptr);
    with_lines(cb, [&] {
        prepare(data, spec, 2, replications, true, *run);
        // The fits of the data are the first two final fits of the run.
        Collector collect(cb, *run, 2);
        run->s.observer = &collect;
        FreeReader none(nullptr, "");
        bootstrap(run->s, run->st, none, &statistics);
        run->s.observer = nullptr;
        if (collect.fits.size() >= 1) result.fit_g = std::move(collect.fits[0]);
        if (collect.fits.size() >= 2) result.fit_g1 = std::move(collect.fits[1]);
    });
    const std::vector<double>& told = statistics.values;
    result.statistic = told.empty() ? kNaN : told[0];
    result.replicates.assign(told.begin() + (told.empty() ? 0 : 1), told.end());
    if (std::isnan(result.statistic)) {
        result.p_value = kNaN;
    } else {
        long long at_least = 0, valid = 0;
        for (double v : result.replicates) {
            if (std::isnan(v)) continue;
            ++valid;
            if (v >= result.statistic) ++at_least;
        }
        result.p_value = static_cast<double>(1 + at_least) / static_cast<double>(1 + valid);
    }
    return result;
}

}  // namespace torva
