#include "cli/results_json.h"

#include "cli/data_units.h"
#include "cli/json_values.h"

namespace torva::cli {

namespace {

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
    s["nu"] = t && o.request.nu_option != NuOption::moments ? vector_json(o.request.nu) : Json::array();
    s["start"] = start_name(o.request.start);
    s["random_starts"] = o.request.search.random_starts;
    s["subsample_percent"] = number(o.request.search.subsample_percent);
    s["kmeans_starts"] = o.request.search.kmeans_starts;
    s["loadings"] = loadings_name(o.request.search.loadings);
    s["seeds"] = {r.seeds[0], r.seeds[1], r.seeds[2]};
    s["tol"] = number(o.request.tol);
    s["max_iter"] = o.request.max_iter;
    s["scale"] = o.request.scale;
    s["threads"] = o.request.threads;
    s["search_tol"] = number(o.request.search_tol);
    s["search_max_iter"] = o.request.search_max_iter;
    if (o.request.start != StartKind::automatic) s["start_file"] = o.start_file;
    if (r.command == "bootstrap") s["replications"] = o.replications;
    return s;
}

Json fit_json(const FitRecord& rec, bool scaled) {
    const FitOutcome& o = rec.outcome;
    const Mixture& m = o.model;
    Json f;
    f["g"] = o.g;
    f["q"] = o.q;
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
    put_parameters(f, m);
    f["nu"] = m.distribution == Distribution::t && !m.nu.empty() ? vector_json(m.nu) : Json(nullptr);
    f["trace"] = vector_json(o.trace);
    Json starts = Json::array();
    for (const StartRecord& s : o.starts) {
        Json j;
        j["kind"] = s.kmeans ? "kmeans" : "random";
        j["index"] = s.index;
        j["log_likelihood"] = number(s.log_likelihood);
        j["status"] = s.status;
        j["accepted"] = s.accepted;
        starts.push_back(j);
    }
    f["starts"] = starts;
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
    if (index < 0 || index >= static_cast<int>(r.fits.size())) return nullptr;
    Json c;
    c["fit"] = index;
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
    j["data"] = d;
    Json fits = Json::array();
    for (const FitRecord& f : r.fits) fits.push_back(fit_json(f, r.data.scaled));
    j["fits"] = fits;
    j["chosen"] = {{"bic", chosen_json(r, r.chosen_bic)}, {"icl", chosen_json(r, r.chosen_icl)}};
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
