/*
 * Turns one finished run into the text of a JSON document. results_json builds the top-level
 * object from the run record and takes the nested parts from the helpers above it: the settings,
 * one object per fit, and the two chosen models. The helpers read the record and change nothing in
 * it. A chosen model is named by its 0-based position, so the fits array has to keep the order of
 * r.fits. Some settings that do not apply are written as null or an empty array, while others,
 * such as start_file, are left out.
 */
#include "cli/results_json.h"

#include <cmath>
#include <optional>

#include "cli/data_units.h"
#include "cli/json_values.h"

namespace torva::cli {

namespace {

Json family_json(const Family& fam) {
    Json f;
    f["name"] = family_name(fam);
    f["distribution"] = distribution_name(fam.distribution);
    // nu_option has a meaning for t fits alone, so another distribution gets null and the key is
    // still there.
    f["nu_option"] = fam.distribution == Distribution::t ? Json(nu_option_name(fam.nu_option)) : Json(nullptr);
    f["covariance"] = covariance_name(fam.covariance);
    f["common_d"] = fam.common_d;
    return f;
}

// A count of starts asked for, or null when left to the default.
Json count_json(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

Json settings_json(const RunRecord& r) {
    const FitOptions& o = r.options;
    const bool t = o.request.distribution == Distribution::t;
    Json s;
    s["groups"] = {o.groups.min, o.groups.max};
    s["factors"] = {o.factors.min, o.factors.max};
    s["covariance"] = covariance_name(o.request.covariance);
    s["common_d"] = o.request.common_d;
    s["distribution"] = distribution_name(o.request.distribution);
    s["nu_option"] = t ? Json(nu_option_name(o.request.nu_option)) : Json(nullptr);
    // The requested nu values are listed for a t model unless they come from the moments option;
    // in the other cases the list is empty, not null.
    s["nu"] = t && o.request.nu_option != NuOption::moments ? vector_json(o.request.nu) : Json::array();
    s["start"] = start_name(o.request.start);
    s["random_starts"] = count_json(o.request.search.random_starts);
    s["subsample_percent"] = number(o.request.search.subsample_percent);
    s["kmeans_starts"] = count_json(o.request.search.kmeans_starts);
    s["loadings"] = loadings_name(o.request.search.loadings);
    // The seeds come from the run record, not from the options, so they are the ones the run used.
    s["seeds"] = {r.seeds[0], r.seeds[1], r.seeds[2]};
    s["tol"] = number(o.request.tol);
    s["max_iter"] = o.request.max_iter;
    s["scale"] = o.request.scale;
    s["threads"] = o.request.threads;
    s["search_tol"] = number(o.request.search_tol);
    s["search_max_iter"] = o.request.search_max_iter;
    if (o.request.start != StartKind::automatic) s["start_file"] = o.start_file;
    if (r.command == "bootstrap") s["replications"] = o.replications;
    Json families = Json::array();
    for (const Family& f : o.families) families.push_back(family_json(f));
    s["families"] = families;
    s["choose_degenerate"] = o.choose_degenerate;
    return s;
}

// The flags' names as a list ([] for none).
Json flags_json(unsigned flags) {
    Json a = Json::array();
    const std::string text = flag_text(flags);
    // Cuts the text at its commas. For "a,b" the first pass finds the comma at 1, adds "a" and
    // moves to 2; the second finds none, adds "b" and stops. An empty text never enters the loop,
    // which gives [].
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t comma = text.find(',', at);
        a.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return a;
}

// log L on the standardised scale less this is log L on the data's own
// scale: n sum_k log scale_k, the Jacobian of (x - centre) / scale.
double data_scale_shift(const DataSummary& d) {
    // With n = 100 and scales 2 and 5 the sum is log 10 = 2.3026 and the shift 230.26. The scales
    // must be positive for the logarithm to be finite.
    double s = 0.0;
    for (double v : d.scale) s += std::log(v);
    return d.n * s;
}

Json fit_json(const FitRecord& rec, const DataSummary& data) {
    const bool scaled = data.scaled;
    const FitOutcome& o = rec.outcome;
    const Mixture& m = o.model;
    Json f;
    f["family"] = family_name(rec.family);
    f["g"] = o.g;
    f["q"] = o.q;
    f["path"] = path_name(o.path);
    f["status"] = o.status;
    f["status_text"] = o.status_text;
    f["skipped"] = o.skipped;
    f["log_likelihood"] = number(o.log_likelihood);
    f["iterations"] = o.iterations;
    f["converged"] = o.converged;
    f["free_parameters"] = rec.criteria.k;
    f["bic"] = number(rec.criteria.bic);
    f["aic"] = number(rec.criteria.aic);
    f["icl"] = number(rec.criteria.icl);
    if (scaled) {
        // The criteria contain -2 log L, so taking the shift from log L adds twice the shift to
        // each of them: a shift of 230.26 raises BIC by 460.52. The shift depends on the data
        // alone, so it is the same for every fit of the run and leaves their ranking as it was.
        const double shift = data_scale_shift(data);
        f["log_likelihood_data_scale"] = number(o.log_likelihood - shift);
        f["bic_data_scale"] = number(rec.criteria.bic + 2.0 * shift);
        f["aic_data_scale"] = number(rec.criteria.aic + 2.0 * shift);
        f["icl_data_scale"] = number(rec.criteria.icl + 2.0 * shift);
    }
    f["flags"] = flags_json(o.flags);
    f["identified"] = identified(data.p, o.q);
    f["degenerate"] = o.degenerate();
    put_parameters(f, m);
    // null covers both a model that is not t and a t model without nu values, such as one that was
    // never estimated.
    f["nu"] = m.distribution == Distribution::t && !m.nu.empty() ? vector_json(m.nu) : Json(nullptr);
    f["trace"] = vector_json(o.trace);
    Json starts = Json::array();
    for (const StartRecord& s : o.starts) {
        Json j;
        // correlation is tested first, so it decides the kind even if kmeans is set as well.
        j["kind"] = s.correlation ? "correlation" : s.kmeans ? "kmeans" : "random";
        j["index"] = s.index;
        j["log_likelihood"] = number(s.log_likelihood);
        j["status"] = s.status;
        j["accepted"] = s.accepted;
        starts.push_back(j);
    }
    f["starts"] = starts;
    // The parameters above stay on the standardised scale; this adds a second copy on the data's
    // own scale. A skipped fit has no estimates to convert, so it gets no data_units key.
    if (scaled && !o.skipped) {
        const Mixture d = to_data_units(m);
        Json u;
        u["means"] = matrix_json(d.means, d.g, d.p);
        u["loadings"] = loadings_json(d.loadings, d.g, d.p, d.q);
        u["specific_variances"] = matrix_json(d.specific_variances, d.g, d.p);
        f["data_units"] = u;
    }
    return f;
}

Json chosen_json(const RunRecord& r, int index) {
    // The range test comes before any use of r.fits[index]. It turns the -1 of "no fit qualifies"
    // into null, and does the same for an index past the end.
    if (index < 0 || index >= static_cast<int>(r.fits.size())) return nullptr;
    Json c;
    c["fit"] = index;
    c["family"] = family_name(r.fits[index].family);
    c["g"] = r.fits[index].outcome.g;
    c["q"] = r.fits[index].outcome.q;
    return c;
}

}  // namespace

std::string results_json(const RunRecord& r) {
    Json j;
    j["program"] = "torva";
    j["command"] = r.command;
    j["run_id"] = r.run_id;
    j["settings"] = settings_json(r);
    Json d;
    d["file"] = r.data.file;
    d["n"] = r.data.n;
    d["p"] = r.data.p;
    d["columns"] = r.data.columns;
    d["scaled"] = r.data.scaled;
    d["centre"] = r.data.scaled ? vector_json(r.data.centre) : Json(nullptr);
    d["scale"] = r.data.scaled ? vector_json(r.data.scale) : Json(nullptr);
    d["figures_scale"] =
        r.data.scaled ? "log_likelihood, bic, aic and icl are on the standardised scale (x - centre) / scale; "
                        "the *_data_scale figures are on the data's own scale (log L - n sum log scale)"
                      : "log_likelihood, bic, aic and icl are on the data's own scale";
    j["data"] = d;
    j["notes"] = r.notes;
    Json fits = Json::array();
    for (const FitRecord& f : r.fits) fits.push_back(fit_json(f, r.data));
    j["fits"] = fits;
    j["chosen"] = {{"bic", chosen_json(r, r.chosen_bic)}, {"icl", chosen_json(r, r.chosen_icl)}};
    // The bootstrap key is present only when the run holds a bootstrap summary.
    if (r.bootstrap) {
        Json b;
        b["g"] = r.bootstrap->g;
        b["statistic"] = number(r.bootstrap->statistic);
        b["replicates"] = vector_json(r.bootstrap->replicates);
        b["p_value"] = number(r.bootstrap->p_value);
        j["bootstrap"] = b;
    }
    j["files"] = files_json(r.files);
    return json_text(j);
}

}  // namespace torva::cli
