#include "cli/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "cli/assignments.h"
#include "cli/cli_error.h"
#include "cli/input_data.h"
#include "cli/json_values.h"
#include "cli/model_file.h"
#include "cli/number_text.h"
#include "cli/option_names.h"
#include "cli/output_folder.h"
#include "cli/process_limits.h"
#include "cli/progress.h"
#include "cli/python_module.h"
#include "cli/results_json.h"
#include "cli/results_mat.h"
#include "cli/run_record.h"
#include "cli/start_files.h"
#include "cli/table_reader.h"
#include "cli/text_shown.h"
#include "torva/torva.h"

namespace torva::cli {

namespace {

// A single value, when given, takes precedence over the three separate seeds.
std::array<int, 3> resolve_seeds(const SeedChoice& s) { return s.value ? seeds_from(*s.value) : s.seeds; }


// Works on a copy of the user's request, so the options stay unchanged and the next call with
// another q starts from the same settings.
FitRequest make_spec(const FitOptions& o, int g_min, int g_max, int q, const std::array<int, 3>& seeds) {
    FitRequest spec = o.request;
    spec.g_min = g_min;
    spec.g_max = g_max;
    spec.q = q;
    spec.search.seeds = seeds;
    return spec;
}

DataSummary summary_of(const std::string& file, const InputData& d) {
    DataSummary s;
    s.file = file;
    s.n = d.n;
    s.p = d.p;
    s.columns = d.names;
    return s;
}

// The record a fit or bootstrap command starts from: the command, its
// options, the seeds it runs with and the data's summary.
RunRecord record_for(const char* command, const FitOptions& o, const InputData& data) {
    RunRecord r;
    r.command = command;
    r.options = o;
    r.seeds = resolve_seeds(o.seed);
    r.data = summary_of(o.data_file, data);
    return r;
}

// The largest q a range of q runs to: none above full_factors(p), which
// can neither raise the likelihood nor change the count, with a note of
// those skipped; the range's first q, or a q asked alone, always runs.
int last_factors(const IntRange& factors, int p, std::vector<std::string>& notes) {
    const int bound = std::max(factors.min, full_factors(p));
    if (factors.max <= bound) return factors.max;
    const std::string skipped = bound + 1 == factors.max ? std::to_string(factors.max)
                                                         : std::to_string(bound + 1) + ":" + std::to_string(factors.max);
    notes.push_back("--factors: q = " + skipped + " not fitted: with p = " + std::to_string(p) + " variables, q = " +
                    std::to_string(full_factors(p)) + " already spans every covariance matrix");
    return bound;
}

// The library's callbacks: progress to the line on standard error when it is shown.
Callbacks progress_callbacks(ProgressLine& progress) {
    Callbacks cb;
    // The callback holds a reference, so the ProgressLine must outlive the library call that uses
    // it. With the line off, the callback stays unset.
    if (progress.enabled()) cb.progress = [&progress](const Progress& p) { progress.update(p); };
    return cb;
}

// The result of a library call, a refused request put in the command's terms.
template <class Call>
auto in_command_terms_of(Call&& call, const std::string& data_file, const std::string& start_file,
                         const std::string& model_file) {
    try {
        return call();
    } catch (const RequestError& e) {
        throw in_command_terms(RuleBreak{e.field, e.message}, InputFiles{data_file, start_file, model_file});
    }
}

// Whether standard output took everything written to it.
bool stdout_flushed() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

// The record of one fit with its criteria. A skipped fit has no model; its
// free parameters are those of the model it was to fit.
FitRecord record_of(FitOutcome outcome, const FitRequest& o, const InputData& data, const std::vector<double>& centre,
                    const std::vector<double>& scale) {
    FitRecord r;
    r.family = Family{o.distribution, o.nu_option, o.covariance, o.common_d};
    if (!outcome.skipped && outcome.model.centre.empty() && !centre.empty()) {
        outcome.model.centre = centre;
        outcome.model.scale = scale;
    }
    r.criteria = criteria(outcome, data.n);
    if (outcome.skipped) {
        Mixture m;
        m.g = outcome.g;
        m.p = data.p;
        m.q = outcome.q;
        m.covariance = o.covariance;
        m.common_d = o.common_d;
        m.distribution = o.distribution;
        m.nu_option = o.nu_option;
        r.criteria.k = free_parameters(m);
    }
    r.outcome = std::move(outcome);
    return r;
}

// A fixed-point figure for the summary table (results.json holds every digit).
std::string fixed(double v) {
    // Infinities and NaN are left to number_text; a finite 12.34567 becomes 12.3457.
    if (!std::isfinite(v)) return number_text(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// The mark of a flagged fit after its status: " *" and the flags' names,
// " !" for a degenerate one; "" for none.
std::string flag_mark(const FitOutcome& f) {
    if (f.flags == 0) return "";
    return std::string(f.degenerate() ? " ! " : " * ") + flag_text(f.flags);
}

std::string flag_legend(bool choose_degenerate) {
    return std::string("* flagged fit, ! degenerate fit (") +
           (choose_degenerate ? "chosen like any other with --choose-degenerate" :
                                "not chosen by BIC or ICL unless --choose-degenerate") +
           "); results.json lists the flags";
}

std::size_t family_column_width(const RunRecord& r) {
    std::size_t w = 6;
    for (const FitRecord& f : r.fits) w = std::max(w, family_name(f.family).size());
    return w;
}

// The three best fits by BIC (or ICL) over every family, as a line: the
// choosable fits that choose_fit would take, in the order it would take them.
std::string ranking_line(const RunRecord& r, bool bic) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(r.fits.size()); ++i) {
        const FitRecord& f = r.fits[i];
        const double v = bic ? f.criteria.bic : f.criteria.icl;
        if (choosable(f, v) && (r.options.choose_degenerate || !f.outcome.degenerate())) order.push_back(i);
    }
    const auto value = [&](int i) { return bic ? r.fits[i].criteria.bic : r.fits[i].criteria.icl; };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return value(a) < value(b); });
    std::string line = bic ? "best by BIC:" : "best by ICL:";
    if (order.empty()) return line + " none";
    for (std::size_t k = 0; k < order.size() && k < 3; ++k) {
        const FitRecord& f = r.fits[order[k]];
        line += (k ? ", " : " ") + std::to_string(k + 1) + ". " + family_name(f.family) + " g = " +
                std::to_string(f.outcome.g) + " q = " + std::to_string(f.outcome.q) + " (" + fixed(value(order[k])) +
                ")";
    }
    return line;
}

// The summary on standard output; false when it could not be written.
bool print_summary(const RunRecord& r) {
    const bool families = r.options.families.size() > 1;
    const int width = families ? family_column_width(r) : 0;
    if (families) std::printf("%-*s ", width, "family");
    std::printf("%3s %3s %16s %5s %14s %14s  %s\n", "g", "q", "log-likelihood", "k", "BIC", "ICL", "status");
    bool flagged = false;
    for (std::size_t i = 0; i < r.fits.size(); ++i) {
        const FitRecord& f = r.fits[i];
        std::string status = f.outcome.skipped ? "skipped: no start was accepted"
                             : f.outcome.status == 0 ? (f.outcome.converged ? "converged" : "iteration limit")
                                                     : std::to_string(f.outcome.status) + " " + f.outcome.status_text;
        if (static_cast<int>(i) == r.chosen_bic) status += " [BIC]";
        if (static_cast<int>(i) == r.chosen_icl) status += " [ICL]";
        status += flag_mark(f.outcome);
        flagged = flagged || f.outcome.flags != 0;
        if (families) std::printf("%-*s ", width, family_name(f.family).c_str());
        std::printf("%3d %3d %16s %5lld %14s %14s  %s\n", f.outcome.g, f.outcome.q,
                    fixed(f.outcome.log_likelihood).c_str(), f.criteria.k, fixed(f.criteria.bic).c_str(),
                    fixed(f.criteria.icl).c_str(), status.c_str());
    }
    if (flagged)
        std::printf("%s\n", flag_legend(r.options.choose_degenerate).c_str());
    if (families)
        for (const bool bic : {true, false}) std::printf("%s\n", ranking_line(r, bic).c_str());
    if (r.bootstrap)
        std::printf("-2 log Lambda for g = %d against %d: %s, p-value %s over %zu replicates\n", r.bootstrap->g,
                    r.bootstrap->g + 1, fixed(r.bootstrap->statistic).c_str(),
                    number_text(r.bootstrap->p_value).c_str(), r.bootstrap->replicates.size());
    return stdout_flushed();
}

// results.mat and, for the fit BIC chooses, assignments.csv (or
// assignments.npy) and model.json (removed when no fit can be chosen, so no
// earlier run's file stays), then results.json with the run's id and the
// others' sizes and checksums: all written before any is renamed into place,
// results.json last. The assignments are streamed from the fit's own arrays;
// their factor scores are given (scores, n x q) or formed block by block
// from the data.
struct AssignmentSource {
    int n = 0;
    DataView data;                                // the fit's data, when here
    const std::vector<double>* scores = nullptr;  // else the scores, formed elsewhere
};

void write_outputs(OutputFolder& folder, RunRecord& r, const AssignmentSource& source) {
    r.run_id = folder.run_id();
    r.files.clear();
    r.files.push_back(write_results_mat(folder, r));
    const char* assignments = r.options.assignments_npy ? "assignments.npy" : "assignments.csv";
    folder.stage_removal(r.options.assignments_npy ? "assignments.csv" : "assignments.npy");
    if (r.chosen_bic < 0) {
        folder.stage_removal(assignments);
        folder.stage_removal("model.json");
    } else {
        const FitOutcome& f = r.fits[r.chosen_bic].outcome;
        AssignmentColumns a;
        a.n = source.n;
        a.g = f.g;
        a.q = f.q;
        a.posteriors = f.posteriors.data();
        if (f.model.distribution == Distribution::t && !f.tweights.empty()) a.tweights = f.tweights.data();
        if (source.scores != nullptr) {
            a.scores = source.scores->data();
        } else {
            a.model = &f.model;
            a.data = source.data;
        }
        const RowWriting w{r.options.request.threads};
        r.files.push_back(r.options.assignments_npy ? stage_assignments_npy(folder, assignments, a, w)
                                                    : stage_assignments_csv(folder, assignments, a, w));
        r.files.push_back(folder.stage("model.json", model_json(SavedModel{f.model, r.data.columns, r.run_id})));
    }
    folder.stage("results.json", results_json(r));
    folder.commit("results.json");
    if (r.chosen_bic < 0)
        std::fprintf(stderr, "torva: no fit gave a usable model; %s and model.json are not written\n", assignments);
}

// The end of a fit or bootstrap command: the choice of models, the output
// files and, unless quiet, the summary on standard output.
int finish_run(OutputFolder& folder, RunRecord& r, const AssignmentSource& source) {
    choose(r);
    write_outputs(folder, r, source);
    if (!r.options.quiet && !print_summary(r)) throw CliError("cannot write to standard output");
    return 0;
}

// The files a fit or bootstrap command writes, and those it reads.
const std::vector<std::string> kFitOutputs = {"results.json", "results.mat", "assignments.csv", "assignments.npy",
                                              "model.json"};

std::vector<InputFile> fit_inputs(const FitOptions& o) {
    std::vector<InputFile> in = {{"the data file", o.data_file}};
    if (o.request.start != StartKind::automatic) in.push_back({"the start file", o.start_file});
    return in;
}

// ---- a fit on a Dask cluster -------------------------------------------------

// The request torva.dask_fit reads: the scheduler, the data and the
// estimator's parameters of the options (one g, one q, one family).
Json cluster_request(const FitOptions& o, const std::array<int, 3>& seeds) {
    const FitRequest& q = o.request;
    Json p;
    p["n_components"] = o.groups.min;
    p["n_factors"] = o.factors.min;
    p["covariance"] = covariance_name(q.covariance);
    p["common_d"] = q.common_d;
    p["distribution"] = distribution_name(q.distribution);
    p["nu_option"] = nu_option_name(q.nu_option);
    if (!q.nu.empty()) p["nu"] = q.nu;
    p["n_random_starts"] = q.search.random_starts ? Json(*q.search.random_starts) : Json(nullptr);
    p["subsample"] = q.search.subsample_percent;
    p["n_kmeans_starts"] = q.search.kmeans_starts ? Json(*q.search.kmeans_starts) : Json(nullptr);
    p["loadings_init"] = loadings_name(q.search.loadings);
    p["stopping"] = stopping_name(q.stopping);
    p["starts"] = starts_name(q.starts);
    p["path"] = path_name(q.path);
    p["tol"] = q.tol;
    p["max_iter"] = q.max_iter;
    p["d_floor"] = q.d_floor;
    p["scale"] = q.scale;
    p["random_state"] = {seeds[0], seeds[1], seeds[2]};
    p["n_jobs"] = q.threads > 0 ? Json(q.threads) : Json(nullptr);
    Json r;
    r["scheduler"] = o.scheduler;
    r["data"] = o.data_file;
    r["reply"] = "stdout";
    r["options"] = p;
    return r;
}

// The one-line error of a run of torva.dask_fit that failed, in the
// command's terms: its own line ("torva.dask_fit: ..."), else the last line
// it wrote, else its status.
std::string cluster_error(const ModuleRun& run) {
    const std::string tag = "torva.dask_fit: ";
    std::string last, own;
    std::size_t at = 0;
    while (at < run.err.size()) {
        std::size_t end = run.err.find('\n', at);
        if (end == std::string::npos) end = run.err.size();
        const std::string line = run.err.substr(at, end - at);
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
        if (line.rfind(tag, 0) == 0) own = line.substr(tag.size());
        at = end + 1;
    }
    if (own.empty()) own = last.empty() ? "the fit on the cluster ended with status " + std::to_string(run.status)
                                         : "the fit on the cluster failed: " + printable(last);
    for (const char* field : {"scheduler: ", "data: "})
        if (own.rfind(field, 0) == 0) own = std::string(field == std::string("data: ") ? "DATA: " : "--scheduler: ") +
                                            own.substr(std::strlen(field));
    return own;
}

unsigned flags_named(const std::string& text) {
    unsigned flags = 0;
    for (unsigned bit = 1; bit <= flag_overparameterised; bit <<= 1) {
        const std::string name = flag_text(bit);
        const std::string padded = "," + text + ",";
        if (padded.find("," + name + ",") != std::string::npos) flags |= bit;
    }
    return flags;
}

double number_or_nan(const Json& v) { return v.is_number() ? v.get<double>() : std::nan(""); }

// The fit that torva.dask_fit hands back on standard output: a line of the
// fit, then a line per row chunk with its posteriors and factor scores.
FitOutcome cluster_outcome(const std::string& out, const FitOptions& o, std::vector<double>& scores, int& n, int& p) {
    const std::string where = "the fit on the cluster";
    std::size_t at = out.find('\n');
    if (at == std::string::npos) throw CliError(where + " gave no result");
    Json head;
    try {
        head = Json::parse(out.substr(0, at));
    } catch (const std::exception&) {
        throw CliError(where + " gave a result that is not JSON");
    }
    FitOutcome f;
    n = head.at("n").get<int>();
    p = head.at("p").get<int>();
    f.model = parse_model_json(head.at("model").dump(), where).model;
    f.g = f.model.g;
    f.q = f.model.q;
    f.log_likelihood = number_or_nan(head.at("log_likelihood"));
    f.iterations = head.at("iterations").get<int>();
    f.converged = head.at("converged").get<bool>();
    for (const Json& v : head.at("trace")) f.trace.push_back(number_or_nan(v));
    f.flags = flags_named(head.at("flags").get<std::string>());
    f.path = o.request.path == Path::low_rank ? Path::low_rank : Path::dense;
    for (const Json& s : head.at("starts")) {
        StartRecord r;
        r.kmeans = s.at("kind").get<std::string>() == "kmeans";
        r.correlation = s.at("kind").get<std::string>() == "correlation";
        r.index = s.at("index").get<int>();
        r.log_likelihood = number_or_nan(s.at("log_likelihood"));
        r.status = s.at("status").get<int>();
        r.accepted = s.at("accepted").get<bool>();
        f.starts.push_back(r);
    }
    f.posteriors.reserve(static_cast<std::size_t>(n) * f.g);
    scores.reserve(static_cast<std::size_t>(n) * f.q);
    while (++at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const Json chunk = Json::parse(out.substr(at, end - at));
        for (const Json& v : chunk.at("posteriors")) f.posteriors.push_back(v.get<double>());
        for (const Json& v : chunk.at("scores")) scores.push_back(v.get<double>());
        at = end;
    }
    if (f.posteriors.size() != static_cast<std::size_t>(n) * f.g ||
        scores.size() != static_cast<std::size_t>(n) * f.q)
        throw CliError(where + " gave the rows of " + std::to_string(f.posteriors.size() / std::max(f.g, 1)) +
                       " observations for n = " + std::to_string(n));
    return f;
}

int run_cluster_fit(const FitOptions& o) {
    OutputFolder folder(o.out_dir, kFitOutputs, fit_inputs(o));
    check_results_mat(folder.path("results.mat"));
    std::error_code ec;
    if (!std::filesystem::is_directory(o.data_file, ec))
        throw CliError(o.data_file + ": expected a zarr store or an .npy stack folder (the data of a fit with --scheduler)");
    RunRecord r;
    r.command = "fit";
    r.options = o;
    r.seeds = resolve_seeds(o.seed);
    const ModuleRun run = run_python_module("torva.dask_fit", {cluster_request(o, r.seeds).dump()});
    if (run.status != 0) throw CliError(cluster_error(run));
    std::vector<double> scores;
    int n = 0, p = 0;
    FitOutcome f;
    try {
        f = cluster_outcome(run.out, o, scores, n, p);
    } catch (const Json::exception& e) {
        throw CliError(std::string("the fit on the cluster gave a result this command cannot read: ") + e.what());
    }
    r.data.file = o.data_file;
    r.data.n = n;
    r.data.p = p;
    for (int k = 1; k <= p; ++k) r.data.columns.push_back("V" + std::to_string(k));
    if (o.request.scale) {
        r.data.scaled = true;
        r.data.centre = f.model.centre;
        r.data.scale = f.model.scale;
    }
    FitRecord rec;
    rec.family = o.families.front();
    rec.criteria = criteria(f, n);
    rec.outcome = std::move(f);
    r.fits.push_back(std::move(rec));
    AssignmentSource source;
    source.n = n;
    source.scores = &scores;
    return finish_run(folder, r, source);
}

}  // namespace

int run_fit(const FitOptions& o) {
    if (!o.scheduler.empty()) return run_cluster_fit(o);
    OutputFolder folder(o.out_dir, kFitOutputs, fit_inputs(o));
    check_results_mat(folder.path("results.mat"));
    check_input_storage(o.data_file, make_spec(o, o.groups.min, o.groups.max, o.factors.max, {}),
                        static_cast<int>(o.families.size()) * (o.factors.max - o.factors.min + 1), false);
    const InputData data = load_input(o.data_file, o.header, o.layout, o.request.threads);
    RunRecord r = record_for("fit", o, data);
    std::vector<int> partition;
    StoredParameters parameters;
    if (o.request.start == StartKind::partition) partition = read_partition(o.start_file, data.n, o.groups.max);
    if (o.request.start == StartKind::parameters) parameters = read_parameters(o.start_file, o.groups.max, data.p);

    const int q_last = last_factors(o.factors, data.p, r.notes);
    ProgressLine progress(progress_wanted(o.quiet));
    const Callbacks cb = progress_callbacks(progress);
    // The last fit takes the partition's labels (one copy of them during a fit).
    std::size_t fits_left = o.families.size() * static_cast<std::size_t>(std::max(q_last - o.factors.min + 1, 0));
    for (const Family& family : o.families)
        for (int q = o.factors.min; q <= q_last; ++q) {
            progress.set_q(q);
            FitRequest spec = with_family(make_spec(o, o.groups.min, o.groups.max, q, r.seeds), family);
            if (--fits_left == 0)
                spec.partition = std::move(partition);
            else
                spec.partition = partition;
            spec.parameters = parameters;
            RunResult run =
                in_command_terms_of([&] { return fit(data.view(), spec, cb); }, o.data_file, o.start_file, "");
            if (o.request.scale) {
                r.data.scaled = true;
                r.data.centre = run.centre;
                r.data.scale = run.scale;
            }
            for (FitOutcome& f : run.fits)
                r.fits.push_back(record_of(std::move(f), spec, data, run.centre, run.scale));
        }
    progress.clear();
    for (const std::string& note : r.notes) std::fprintf(stderr, "torva: %s\n", note.c_str());
    return finish_run(folder, r, AssignmentSource{data.n, data.view(), nullptr});
}

int run_bootstrap(const FitOptions& o) {
    OutputFolder folder(o.out_dir, kFitOutputs, fit_inputs(o));
    check_results_mat(folder.path("results.mat"));
    check_input_storage(o.data_file, make_spec(o, o.groups.min, o.groups.min, o.factors.min, {}), 1, true);
    const InputData data = load_input(o.data_file, o.header, o.layout, o.request.threads);
    RunRecord r = record_for("bootstrap", o, data);

    ProgressLine progress(progress_wanted(o.quiet));
    progress.set_q(o.factors.min);
    const Callbacks cb = progress_callbacks(progress);
    const FitRequest spec = make_spec(o, o.groups.min, o.groups.min, o.factors.min, r.seeds);
    BootstrapResult b =
        in_command_terms_of([&] { return bootstrap_lrt(data.view(), spec, o.replications, cb); }, o.data_file, "", "");
    progress.clear();
    std::vector<double> centre, scale;
    if (o.request.scale) {
        // The standardisation of the data, as the fits to it carry it.
        centre = b.fit_g.model.centre;
        scale = b.fit_g.model.scale;
        r.data.scaled = true;
        r.data.centre = centre;
        r.data.scale = scale;
    }
    r.fits.push_back(record_of(std::move(b.fit_g), o.request, data, centre, scale));
    r.fits.push_back(record_of(std::move(b.fit_g1), o.request, data, centre, scale));
    r.bootstrap = BootstrapSummary{b.g, b.statistic, b.replicates, b.p_value};
    return finish_run(folder, r, AssignmentSource{data.n, data.view(), nullptr});
}

// A model.json written by `fit` beside its results.json: both must be of
// one run (a run killed while its files went into place leaves the new
// model beside the old results, or the other way round).
void check_same_run(const std::string& model_file, const SavedModel& saved) {
    namespace fs = std::filesystem;
    if (saved.run_id.empty() || fs::path(model_file).filename() != "model.json") return;
    const std::string results = (fs::path(model_file).parent_path() / "results.json").string();
    std::error_code ec;
    if (!fs::is_regular_file(results, ec)) return;
    Json j;
    try {
        j = Json::parse(read_file(results));
    } catch (const std::exception&) {
        return;  // not a results file of this program: nothing to check against
    }
    const auto id = j.is_object() ? j.find("run_id") : j.end();
    if (id == j.end() || !id->is_string()) return;
    const auto files = j.find("files");
    const bool listed = files != j.end() && files->is_object() && files->contains("model.json");
    if (id->get<std::string>() != saved.run_id || !listed)
        throw CliError(model_file + ": it is of run " + saved.run_id + ", but " + results + " is of run " +
                       id->get<std::string>() +
                       (listed ? "" : ", which wrote no model") +
                       ": the folder mixes two runs (a run ended while its files were put in place); fit again");
}

namespace {

// The text table of a score command under its layout: by default a file
// with a row of names is read by the model's column names, every one of
// which it must hold; a file without one must hold exactly the model's p
// columns.
InputData table_input(const ScoreOptions& o, const SavedModel& saved) {
    Table table = read_table(o.data_file, o.header);
    TableLayout layout = o.layout;
    // By default a file with a row of names is read by the model's column
    // names, every one of which it must hold; a file without one must hold
    // exactly the model's p columns.
    if (layout.columns.empty() && !layout.transpose && !table.names.empty()) {
        std::vector<std::string> missing;
        for (const std::string& c : saved.columns)
            if (std::find(table.names.begin(), table.names.end(), c) == table.names.end()) missing.push_back(c);
        if (!missing.empty()) {
            std::string names, all;
            for (std::size_t k = 0; k < missing.size(); ++k)
                names += (k == 0 ? "" : k + 1 == missing.size() ? " and " : ", ") + ("\"" + printable(missing[k]) + "\"");
            for (std::size_t k = 0; k < saved.columns.size(); ++k)
                all += (k ? ", " : "") + printable(saved.columns[k]);
            throw CliError(o.data_file + ": no column" + (missing.size() > 1 ? "s" : "") + " named " + names +
                           " (the model of " + o.model_file + " has the columns " + all +
                           "; choose the data's columns with --columns)");
        }
        layout.columns = saved.columns;
    }
    return input_of(to_dataset(std::move(table), layout));
}

}  // namespace

int run_score(const ScoreOptions& o) {
    OutputFolder folder(o.out_dir, {"scores.csv", "score.json"},
                        {{"the model file", o.model_file}, {"the data file", o.data_file}});
    const SavedModel saved = parse_model_json(read_file(o.model_file), o.model_file);
    check_same_run(o.model_file, saved);
    const InputData data = is_binary_input(o.data_file) ? load_input(o.data_file, o.header, o.layout, 0)
                                                        : table_input(o, saved);
    if (data.p != saved.model.p)
        throw CliError(o.data_file + ": " + std::to_string(data.p) + " columns, but the model of " + o.model_file +
                       " has p = " + std::to_string(saved.model.p) + " (choose them with --columns)");
    const Scores s = in_command_terms_of([&] { return score(saved.model, data.view()); }, o.data_file, "", o.model_file);
    AssignmentColumns a;
    a.n = data.n;
    a.g = saved.model.g;
    a.posteriors = s.posteriors.data();
    a.log_density = s.log_density.data();
    const FileDigest scores = stage_assignments_csv(folder, "scores.csv", a, RowWriting{});
    Json j;
    j["program"] = "torva";
    j["command"] = "score";
    j["run_id"] = folder.run_id();
    j["model"] = o.model_file;
    j["data"] = o.data_file;
    j["n"] = data.n;
    j["p"] = data.p;
    j["g"] = saved.model.g;
    j["log_likelihood"] = number(s.log_likelihood);
    j["files"] = files_json({scores});
    folder.stage("score.json", json_text(j));
    folder.commit("score.json");
    if (!o.quiet) {
        std::printf("log-likelihood of %d observations: %s\n", data.n, number_text(s.log_likelihood).c_str());
        if (!stdout_flushed()) throw CliError("cannot write to standard output");
    }
    return 0;
}

int main(int argc, const char* const* argv) {
    try {
        install_signal_cleanup();
        fit_to_address_limit();
        const Command c = parse_command_line(argc, argv);
        switch (c.kind) {
            case CommandKind::help:
                std::fputs(c.help.c_str(), stdout);
                return std::fflush(stdout) == 0 ? 0 : 2;
            case CommandKind::fit: return run_fit(c.fit);
            case CommandKind::bootstrap: return run_bootstrap(c.fit);
            case CommandKind::score: return run_score(c.score);
            case CommandKind::dialogue: break;
        }
        return 0;
    } catch (const CliError& e) {
        std::fprintf(stderr, "torva: %s\n", e.what());
        return e.status;
    } catch (const RequestError& e) {
        std::fprintf(stderr, "torva: %s\n", e.what());
        return 2;
    } catch (const StorageRefused& e) {
        std::fprintf(stderr, "torva: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "torva: not enough memory for the run\n");
        return 1;
    } catch (const RunStopped& e) {
        // The engine's own stop: its storage message (status 1) or an input
        // it cannot go on with.
        std::fprintf(stderr, "%s\n", e.what());  // its text starts "torva: "
        return e.status == 1 ? 1 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torva: %s\n", e.what());
        return 2;
    }
}

}  // namespace torva::cli
