/*
 * Turns argv into a Command in two passes. CLI11 first writes the plain values straight into the
 * option structs and leaves those that need more than a type check as text in RawFit. finish_fit
 * then turns the text into ranges, families and enums, fills the defaults that depend on other
 * options, and lastly puts the resulting requests to the library's own rules. CLI11 keeps
 * references to the variables it was given, so the structs have to outlive the parse. Bad input
 * leaves as a CliError; a request for help is an ordinary result.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>

#include "cli/cli_error.h"
#include "cli/option_names.h"

namespace torva::cli {

namespace {

// True only when the whole text is one number that fits a long long: "12" passes, while "", "12x"
// and " 12" fail. from_chars takes no plus sign itself, so a leading one is stepped over first.
// Callers should read v only after true, since "12x" has already stored 12.
bool parse_int(const std::string& s, long long& v) {
    if (s.empty()) return false;
    const char* b = s.data();
    if (*b == '+') ++b;
    const auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The lowest count a range may hold before the library's rules see it.
constexpr int kAnyCount = std::numeric_limits<int>::min();

// The names the options take, with the dialogue's numbers accepted beside them.
LoadingsInit to_loadings(const std::string& s) {
    // The names are tried first; the digits 0 and 1 count only when loadings_named does not know
    // the text.
    LoadingsInit l{};
    if (loadings_named(s, l)) return l;
    if (s == "0") return LoadingsInit::eigen;
    if (s == "1") return LoadingsInit::random;
    throw CliError("--loadings: expected eigen or random, found " + quoted(s));
}

// The strings of the options that need checking after CLI11 has read them.
struct RawFit {
    // Kept as text because one option may hold a number or a range; parse_range splits it in
    // finish_fit.
    std::string groups;
    std::string factors = "1";
    std::string covariance;
    std::string distribution, d_form;
    std::string t;
    std::vector<double> nu;
    // One or two words: the kind of start, then the file it needs.
    std::vector<std::string> start;
    std::string loadings = "eigen";
    // An empty text here, as in the other strings without a default, means the option was not
    // given, and finish_fit leaves the setting as it stands.
    std::string seed;
    std::string stopping, starts, path, acceleration;
    std::string assignments;
    bool legacy = false;
    bool header = false, no_header = false;
    // These two point at options owned by the CLI::App, so they are valid only while it lives.
    // Their count() tells a value the user typed from a default, which the bound number alone
    // cannot show.
    const CLI::Option* tol = nullptr;      // given or not
    const CLI::Option* d_floor = nullptr;
};

// Shared by fit, bootstrap and score. The HeaderMode is not set here: the two flags land in
// separate bools, and the caller combines them once the parse is over.
void add_table_options(CLI::App* sub, HeaderMode&, TableLayout& layout, bool& header, bool& no_header) {
    auto* h = sub->add_flag("--header", header, "The first row holds column names");
    auto* nh = sub->add_flag("--no-header", no_header, "The first row holds values (default: detected)");
    // An exclusion holds both ways in CLI11, so giving both flags is a parse error in either
    // order.
    h->excludes(nh);
    auto* cols = sub->add_option("--columns", layout.columns,
                                 "Columns to use, by number (1-based) or name, comma-separated")
                     ->delimiter(',');
    auto* tr = sub->add_flag("--transpose", layout.transpose, "Cluster the file's columns instead of its rows");
    cols->excludes(tr);
}

// Registers the options of fit or bootstrap, binding each to a field of o or raw by reference;
// both must stay in place until app.parse has run. What bootstrap does not register keeps its
// initial value, so its distribution, d_form and scheduler texts are empty when finish_fit reads
// them.
void add_fit_options(CLI::App* sub, FitOptions& o, RawFit& raw, bool bootstrap) {
    sub->add_option("DATA", o.data_file, "CSV, TSV or whitespace-separated data file")->required();
    add_table_options(sub, o.header, o.layout, raw.header, raw.no_header);
    auto* groups = sub->add_option("--groups", raw.groups,
                                   bootstrap ? "g of the test g against g + 1"
                                             : "Number of components: 3, or a range such as 1:6");
    groups->required();
    // capture_default_str copies the variable's value at this moment into the help text, so a
    // default has to be set before the option is registered.
    sub->add_option("--factors", raw.factors,
                    bootstrap ? "Number of factors" : "Number of factors: 2, or a range such as 1:4")
        ->capture_default_str();
    sub->add_option("--covariance", raw.covariance,
                    bootstrap ? "equal or unrestricted (default unrestricted)"
                              : "equal or unrestricted, or both (unrestricted,equal; default unrestricted)");
    sub->add_flag("--common-d", o.request.common_d, "One matrix of specific variances for all components");
    if (!bootstrap) {
        sub->add_option("--distribution", raw.distribution,
                        "normal or t, or both (normal,t); t takes the option of --t (default per_component)");
        sub->add_option("--d-form", raw.d_form,
                        "separate (one D per component) or common, or both (separate,common)");
        sub->add_option("--scheduler", o.scheduler,
                        "Fit DATA (a zarr store or an .npy stack folder) on a Dask cluster: a scheduler's address "
                        "(tcp://host:8786) or local:N for N local worker processes");
        sub->add_flag("--choose-degenerate", o.choose_degenerate,
                      "Let BIC and ICL choose a degenerate fit (likelihood fell, a component too small, more "
                      "parameters than observations)");
    }
    sub->add_flag("--scale", o.request.scale, "Standardise every column first");
    sub->add_option("--t", raw.t, "t components; degrees of freedom fixed, per_component, common or moments");
    sub->add_option("--nu", raw.nu, "Starting (or fixed) degrees of freedom: one value, or one per component")
        ->delimiter(',');
    // Either count of words is accepted for every kind here; finish_fit then insists on one for
    // auto and two for partition or parameters.
    sub->add_option("--start", raw.start, "auto, partition FILE or parameters FILE")->expected(1, 2);
    sub->add_option("--random-starts", o.request.search.random_starts,
                    "Random starts (default " + std::to_string(kDefaultStarts) + ", grown to 2 g under strong starts)");
    sub->add_option("--subsample", o.request.search.subsample_percent,
                    "Percentage of the data each random start draws from")
        ->capture_default_str();
    sub->add_option("--kmeans-starts", o.request.search.kmeans_starts,
                    "K-means starts (default " + std::to_string(kDefaultStarts) + ", grown to 2 g under strong starts)");
    sub->add_option("--search-sample", o.request.search.sample,
                    "Strong starts: observations the search runs on when there are more (0: all)")
        ->capture_default_str();
    sub->add_option("--loadings", raw.loadings, "Initial loadings: eigen or random")->capture_default_str();
    sub->add_option("--seed", raw.seed,
                    "Three generator seeds A,B,C, or one integer (default: the generator's own state)");
    sub->add_option("--stopping", raw.stopping,
                    "aitken (the estimated limit of the log-likelihood within --tol) or legacy (relative change "
                    "below --tol over 10 iterations)");
    sub->add_option("--starts", raw.starts, "Start search: strong (k-means++, random subsets) or legacy");
    sub->add_option("--acceleration", raw.acceleration,
                    "Final fits under --stopping aitken: squarem (extrapolation every two iterations, kept where "
                    "the log-likelihood does not fall) or none");
    sub->add_option("--path", raw.path,
                    "Computation: auto (chosen from n, p, q, g), dense (p x p matrices) or low-rank (O(n g p q), "
                    "no p x p matrix)");
    // The number goes straight into the request, while the returned pointer lets --legacy see
    // whether the user chose it.
    raw.d_floor = sub->add_option("--d-floor", o.request.d_floor,
                    "Floor of the specific variances, as a share of each variable's variance (0: none)")
        ->capture_default_str();
    sub->add_flag("--legacy", raw.legacy,
                  "The dialogue's rules: legacy stopping and starts, no floor (its numbers, digit for digit)");
    // The default depends on the stopping rule, which is not known until the parse is over, so the
    // option is remembered and finish_fit fills the value in.
    raw.tol = sub->add_option("--tol", o.request.tol,
                              "Tolerance of the stopping rule (default: 1e-5 for aitken, 0.001 for legacy)");
    sub->add_option("--max-iter", o.request.max_iter, "Iteration limit of a final fit")->capture_default_str();
    sub->add_option("--search-tol", o.request.search_tol, "Tolerance of the start search's fits")->capture_default_str();
    sub->add_option("--search-max-iter", o.request.search_max_iter, "Iteration limit of the start search's fits")
        ->capture_default_str();
    sub->add_option("--threads", o.request.threads, "Threads (0: the engine's choice)")->capture_default_str();
    sub->add_option("--out", o.out_dir, "Folder for the output files")->capture_default_str();
    sub->add_option("--assignments", raw.assignments,
                    "Format of the chosen fit's assignments: csv (assignments.csv) or npy (assignments.npy)");
    sub->add_flag("--quiet", o.quiet, "No progress line");
    if (bootstrap)
        sub->add_option("--replications", o.replications, "Bootstrap replications")->required();
}

// The library's rules of every request the options make (each family, over
// the g range and the first q), before any data are read: the first broken
// rule in the command's terms.
void check_requests(const FitOptions& o, bool bootstrap) {
    // Each family gets its own copy of the request, so the model fields of one cannot leak into
    // the check of the next.
    for (const Family& f : o.families) {
        FitRequest r = with_family(o.request, f);
        // Both ends go in as typed: finish_fit reads --groups without an order check, so 6:1
        // arrives as g_min 6 and g_max 1.
        r.g_min = o.groups.min;
        r.g_max = o.groups.max;
        r.q = o.factors.min;
        // A single integer is expanded to three seeds by seeds_from; otherwise the three stored
        // ones are used, which are 0,0,0 without --seed.
        r.search.seeds = o.seed.value ? seeds_from(*o.seed.value) : o.seed.seeds;
        const std::vector<RuleBreak> breaks = bootstrap ? validate_bootstrap(r, o.replications) : validate(r);
        // Only the first broken rule is reported, to keep the error to one line. The model file is
        // left empty because these commands read none.
        if (!breaks.empty()) throw in_command_terms(breaks.front(), InputFiles{o.data_file, o.start_file, ""});
    }
}

// What a fit on a Dask cluster takes: one g, one q and one family from the
// automatic start, on the data as they are stored.
void check_cluster_fit(const FitOptions& o, const RawFit& raw) {
    // rfind from position 0 can match only at the start, so this is a prefix test. The 6 skips
    // "local:", leaving "4" of "local:4". Other texts are taken as an address and not examined
    // here.
    if (o.scheduler.rfind("local:", 0) == 0) {
        long long n = 0;
        if (!parse_int(o.scheduler.substr(6), n) || n < 1 || n > 4096)
            throw CliError("--scheduler: expected local:N with N from 1 to 4096, found " + quoted(o.scheduler));
    }
    // The ends are compared, not the text, so 3:3 counts as one number.
    if (o.groups.min != o.groups.max)
        throw CliError("--groups: a fit with --scheduler takes one number of components; found the range " + raw.groups);
    if (o.factors.min != o.factors.max)
        throw CliError("--factors: a fit with --scheduler takes one number of factors; found the range " + raw.factors);
    if (o.families.size() > 1) throw CliError("--scheduler: a fit on a cluster fits one model family");
    // Reads the start kind that finish_fit has stored, so this check has to come after --start is
    // handled.
    if (o.request.start != StartKind::automatic)
        throw CliError("--start: a fit with --scheduler starts from its automatic search (auto)");
    if (!o.layout.columns.empty() || o.layout.transpose)
        throw CliError("--scheduler: DATA is fitted as stored; --columns and --transpose are not taken");
    if (raw.header || raw.no_header) throw CliError("--scheduler: DATA is a zarr store or an .npy stack; it has no header");
}

// Completes o from the raw texts. The order matters: families before the degrees of freedom,
// --legacy before the options that may override it, the stopping rule before its tolerance, and
// the checks of the whole request last.
void finish_fit(FitOptions& o, const RawFit& raw, bool bootstrap) {
    // CLI11 has already refused both flags together, so the order of the two tests decides
    // nothing.
    o.header = raw.header ? HeaderMode::yes : raw.no_header ? HeaderMode::no : HeaderMode::detect;
    // How many components and factors is the library's rule; the ranges' text is ours.
    o.groups = parse_range(raw.groups, "--groups", kAnyCount, false);
    // The order is checked here, unlike for --groups, because check_requests passes on only the
    // first number of factors and the library would not see that 4:1 runs backwards.
    o.factors = parse_range(raw.factors, "--factors", kAnyCount);
    if (bootstrap && o.factors.min != o.factors.max)
        throw CliError("--factors: the bootstrap takes one number of factors; found the range " + raw.factors);
    o.families = parse_families(FamilyTexts{raw.distribution, raw.covariance, raw.d_form, o.request.common_d, raw.t});
    if (bootstrap && o.families.size() > 1) throw CliError("--covariance: the bootstrap fits one model family");
    // The first family's model fields go into the request before nu_option is read below.
    o.request = with_family(o.request, o.families.front());
    // One t family is enough for --nu to be accepted, so a list of normal and t may carry it.
    bool any_t = false;
    for (const Family& f : o.families) any_t = any_t || f.distribution == Distribution::t;
    if (!raw.nu.empty()) {
        if (!any_t) throw CliError("--nu: degrees of freedom need --t");
        if (o.request.nu_option == NuOption::moments)
            throw CliError("--nu: the moments option estimates its own starting degrees of freedom");
        o.request.nu = raw.nu;
    }
    if (!raw.start.empty()) {
        // The digits 1, 2 and 3 stand beside partition, parameters and auto.
        const std::string& kind = raw.start[0];
        if (kind == "auto" || kind == "3") {
            if (raw.start.size() != 1) throw CliError("--start auto takes no file, found " + quoted(raw.start[1]));
            o.request.start = StartKind::automatic;
        } else if (kind == "partition" || kind == "parameters" || kind == "1" || kind == "2") {
            if (raw.start.size() != 2) throw CliError("--start " + kind + ": expected the name of its file");
            o.request.start = (kind == "partition" || kind == "1") ? StartKind::partition : StartKind::parameters;
            // Only the name is stored; the file is not opened during parsing.
            o.start_file = raw.start[1];
        } else {
            throw CliError("--start: expected auto, partition FILE or parameters FILE, found " + quoted(kind));
        }
    }
    // Applied before the single options are read, so each of them can still replace its part:
    // --legacy --starts strong keeps the legacy stopping rule but searches with strong starts.
    if (raw.legacy) {
        const FitRequest legacy = dialogue_request();
        o.request.stopping = legacy.stopping;
        o.request.starts = legacy.starts;
        o.request.acceleration = legacy.acceleration;
        // The parse has already written a typed --d-floor into the request, so the legacy value
        // may replace it only when the option was not given.
        if (raw.d_floor->count() == 0) o.request.d_floor = legacy.d_floor;
    }
    // Each of these lookups writes its result into the request and returns false for an unknown
    // name. An empty text skips the lookup and keeps the library's or the legacy value.
    if (!raw.acceleration.empty() && !acceleration_named(raw.acceleration, o.request.acceleration))
        throw CliError("--acceleration: expected none or squarem, found " + quoted(raw.acceleration));
    if (!raw.path.empty() && !path_named(raw.path, o.request.path))
        throw CliError("--path: expected auto, dense or low-rank, found " + quoted(raw.path));
    if (!raw.stopping.empty() && !stopping_named(raw.stopping, o.request.stopping))
        throw CliError("--stopping: expected aitken or legacy, found " + quoted(raw.stopping));
    if (!raw.starts.empty() && !starts_named(raw.starts, o.request.starts))
        throw CliError("--starts: expected strong or legacy, found " + quoted(raw.starts));
    if (!raw.assignments.empty()) {
        if (raw.assignments != "csv" && raw.assignments != "npy")
            throw CliError("--assignments: expected csv or npy, found " + quoted(raw.assignments));
        o.assignments_npy = raw.assignments == "npy";
    }
    // Has to follow both --legacy and --stopping: with --legacy --stopping aitken the tolerance is
    // the one for aitken, not the one for legacy.
    if (raw.tol->count() == 0) o.request.tol = default_tol(o.request.stopping);
    o.request.search.loadings = to_loadings(raw.loadings);
    if (!raw.seed.empty()) o.seed = parse_seeds(raw.seed);
    if (o.out_dir.empty()) throw CliError("--out: expected a folder name");
    // Waits until the ranges, families and start are settled, since it reads all three.
    if (!o.scheduler.empty()) check_cluster_fit(o, raw);
    check_requests(o, bootstrap);
}

}  // namespace

// A single number becomes a range with equal ends, so "3" gives 3 to 3 and "1:6" gives 1 to 6. The
// callers in finish_fit pass kAnyCount as lowest, leaving limits such as at least 1 to the
// library.
IntRange parse_range(const std::string& text, const std::string& option, int lowest, bool ordered) {
    const auto bad = [&] {
        return CliError(option + ": expected a whole number or a range such as 1:6, found " + quoted(text));
    };
    IntRange r;
    long long a = 0, b = 0;
    // The split is at the first colon. A second one stays in the right half, so "1:2:3" fails
    // because "2:3" is no whole number, and an empty half as in "1:" fails too.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (!parse_int(text, a)) throw bad();
        b = a;
    } else if (!parse_int(text.substr(0, colon), a) || !parse_int(text.substr(colon + 1), b)) {
        throw bad();
    }
    if (a < lowest || b < lowest)
        throw CliError(option + ": expected numbers of at least " + std::to_string(lowest) + ", found " +
                       quoted(text));
    if (ordered && a > b) throw CliError(option + ": the range " + text + " ends below its start");
    if (a < std::numeric_limits<int>::min() || b > std::numeric_limits<int>::max())
        throw CliError(option + ": " + text + " is too large");
    r.min = static_cast<int>(a);
    r.max = static_cast<int>(b);
    return r;
}

// The number of comma-separated parts decides the form: one part sets value, three parts set
// seeds, and another count is an error.
SeedChoice parse_seeds(const std::string& text) {
    SeedChoice s;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part comma is npos, and substr cuts the oversized length at the end of the
        // text. Empty parts are kept, so "1,,3" has three parts and fails on the middle one rather
        // than passing as two.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const auto bad = [&] {
        return CliError("--seed: expected three seeds A,B,C or one whole number of 0 or more, found " +
                        quoted(text));
    };
    if (parts.size() == 1) {
        // Read as unsigned 64-bit, for which from_chars accepts no sign: "-1" and "+5" are both
        // refused, as is a number beyond 64 bits.
        std::uint64_t v = 0;
        const std::string& t = parts[0];
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) throw bad();
        s.value = v;
        return s;
    }
    if (parts.size() != 3) throw bad();
    for (int k = 0; k < 3; ++k) {
        long long v = 0;
        // Each seed must fit an int. Negative ones pass this test and go on to the library's rules
        // with the rest of the request.
        if (!parse_int(parts[k], v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            throw bad();
        s.seeds[k] = static_cast<int>(v);
    }
    return s;
}

// Registers the three subcommands, parses, and then finishes only the one that was used.
Command parse_command_line(int argc, const char* const* argv) {
    Command cmd;
    if (argc <= 1) return cmd;
    const std::string first = argv[1];
    // A mistyped command gets its own message before CLI11 runs. Words that begin with a dash go
    // through, so torva --help still reaches the parser.
    if (first != "fit" && first != "bootstrap" && first != "score" && first.rfind("-", 0) != 0)
        throw CliError("unknown command \"" + first +
                       "\"; expected fit, bootstrap or score (torva --help lists the options)");

    CLI::App app{"torva: mixtures of normal and t factor analyzers. Without arguments it runs the dialogue.",
                 "torva"};
    // Exactly one subcommand must be given, which is why the last branch below can take score for
    // granted.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Every subcommand's options");

    // fit and bootstrap are both registered before it is known which one runs, so each has its own
    // storage, declared here to last through the parse and finish_fit.
    RawFit fit_raw, boot_raw;
    FitOptions fit_opts, boot_opts;
    CLI::App* fit = app.add_subcommand("fit", "Fit every (g, q) of the ranges and choose by BIC and ICL");
    add_fit_options(fit, fit_opts, fit_raw, false);
    CLI::App* boot = app.add_subcommand("bootstrap", "Parametric bootstrap of -2 log Lambda for g against g + 1");
    add_fit_options(boot, boot_opts, boot_raw, true);

    ScoreOptions score_opts;
    bool score_header = false, score_no_header = false;
    CLI::App* score = app.add_subcommand("score", "Posteriors, classes and log-likelihood of data under a model.json");
    score->add_option("MODEL", score_opts.model_file, "model.json written by torva fit")->required();
    score->add_option("DATA", score_opts.data_file, "CSV, TSV or whitespace-separated data file")->required();
    add_table_options(score, score_opts.header, score_opts.layout, score_header, score_no_header);
    score->add_option("--out", score_opts.out_dir, "Folder for the output files")->capture_default_str();
    score->add_flag("--quiet", score_opts.quiet, "No summary line on standard output");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success&) {
        // CLI11 signals a help request by throwing. Success derives from ParseError, so it has to
        // be caught first or help would be reported as an error.
        cmd.kind = CommandKind::help;
        // Shows the subcommand's own help when one was entered, as in torva fit --help, and the
        // program's otherwise.
        CLI::App* shown = &app;
        for (CLI::App* sub : {fit, boot, score})
            if (sub->parsed()) shown = sub;
        cmd.help = shown->help();
        bool all = false;
        // The caught type does not tell the two help flags apart, so argv is searched for
        // --help-all, whose text then replaces the shorter one.
        for (int i = 1; i < argc; ++i) all = all || std::string(argv[i]) == "--help-all";
        if (all) cmd.help = app.help("", CLI::AppFormatMode::All);
        return cmd;
    } catch (const CLI::ParseError& e) {
        // Names the subcommand that was entered, so a wrong fit option ends with "torva fit --help
        // lists the options".
        std::string where = "torva";
        for (CLI::App* sub : {fit, boot, score})
            if (sub->parsed()) where = "torva " + sub->get_name();
        throw CliError(std::string(e.what()) + " (" + where + " --help lists the options)");
    }

    if (fit->parsed()) {
        cmd.kind = CommandKind::fit;
        // Runs outside the try block, so its CliErrors reach the caller without the hint about
        // --help.
        finish_fit(fit_opts, fit_raw, false);
        cmd.fit = fit_opts;
    } else if (boot->parsed()) {
        cmd.kind = CommandKind::bootstrap;
        finish_fit(boot_opts, boot_raw, true);
        cmd.fit = boot_opts;
    } else {
        cmd.kind = CommandKind::score;
        score_opts.header = score_header ? HeaderMode::yes : score_no_header ? HeaderMode::no : HeaderMode::detect;
        if (score_opts.out_dir.empty()) throw CliError("--out: expected a folder name");
        cmd.score = score_opts;
    }
    return cmd;
}

}  // namespace torva::cli
