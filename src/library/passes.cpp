// include/torva/passes.h over src/lowrank's passes.
#include "torva/passes.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "library/lowrank_path.h"
#include "lowrank/statistics.h"
#include "lowrank/update.h"
#include "lowrank/woodbury.h"

namespace torva {
namespace {

lowrank::MixtureTerms terms_of(const Mixture& m) {
    lowrank::MixtureTerms t;
    const lowrank::Outcome o = lowrank::mixture_terms(to_lowrank(m), lowrank::Constants::engine, t);
    if (!o.ok()) throw RequestError(RuleBreak{"Mixture", o.message});
    return t;
}

lowrank::Statistics to_lowrank(const ChunkStatistics& c) {
    lowrank::Statistics s;
    s.g = c.g;
    s.p = c.p;
    s.q = c.q;
    s.count = c.count;
    s.zero_density = c.zero_density;
    s.log_likelihood = c.log_likelihood;
    s.tau_sum = c.tau_sum;
    s.weight = c.weight;
    s.tlog = c.tlog;
    s.r1 = c.r1;
    s.r2diag = c.r2diag;
    s.r2gamma = c.r2gamma;
    return s;
}

// The public statistics of the engine's, their arrays moved.
ChunkStatistics from_lowrank(lowrank::Statistics&& s) {
    ChunkStatistics c;
    c.g = s.g;
    c.p = s.p;
    c.q = s.q;
    c.count = s.count;
    c.zero_density = s.zero_density;
    c.log_likelihood = s.log_likelihood;
    c.tau_sum = std::move(s.tau_sum);
    c.weight = std::move(s.weight);
    c.tlog = std::move(s.tlog);
    c.r1 = std::move(s.r1);
    c.r2diag = std::move(s.r2diag);
    c.r2gamma = std::move(s.r2gamma);
    return c;
}

}  // namespace

PassModel pass_model(const Mixture& m) {
    if (m.g < 1 || m.p < 1 || m.q < 1) throw RequestError(RuleBreak{"Mixture.g", "expected g, p and q of at least 1"});
    Mixture capped = m;
    for (double& v : capped.nu) v = std::min(v, 300.0);  // the E-step's cap
    const lowrank::MixtureTerms t = terms_of(capped);
    PassModel out;
    out.mixture = capped;
    const std::size_t g = static_cast<std::size_t>(m.g);
    for (std::size_t i = 0; i < g; ++i) {
        const lowrank::Terms& c = t.of(static_cast<int>(i));
        out.w.insert(out.w.end(), c.w.begin(), c.w.end());
        out.chol_m.insert(out.chol_m.end(), c.l.begin(), c.l.end());
        out.gamma.insert(out.gamma.end(), c.gamma.begin(), c.gamma.end());
        out.logdet.push_back(c.logdet);
    }
    return out;
}

ChunkStatistics chunk_statistics(const PassModel& model, const double* x, std::int64_t n, int threads) {
    const int p = model.mixture.p;
    for (std::int64_t j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k)
            if (!std::isfinite(x[j * p + k]))
                throw RequestError(RuleBreak{"chunk_statistics", "the value of row " + std::to_string(j + 1) +
                                                                     ", column " + std::to_string(k + 1) +
                                                                     " is not a finite number"});
    const lowrank::Model m = to_lowrank(model.mixture);
    const lowrank::MixtureTerms t = terms_of(model.mixture);
    lowrank::Statistics s;
    lowrank::Posterior post;
    lowrank::chunk_statistics(m, t, x, n, threads, s, post);
    return from_lowrank(std::move(s));
}

void merge_statistics(ChunkStatistics& into, const ChunkStatistics& chunk) {
    lowrank::Statistics a = to_lowrank(into);
    lowrank::merge(a, to_lowrank(chunk));
    into = from_lowrank(std::move(a));
}

UpdateResult update(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules) {
    const lowrank::Model m = to_lowrank(model.mixture);
    const lowrank::MixtureTerms t = terms_of(model.mixture);
    lowrank::UpdateRules ur;
    ur.factor_step = rules.factor_step;
    if (rules.d_floor_share > 0.0 && !rules.variances.empty()) {
        // The floors as the fits take them: share times each variance, a
        // constant variable's from the mean variance of the others.
        double sum = 0.0;
        int varying = 0;
        for (double v : rules.variances)
            if (v > 0.0) {
                sum += v;
                ++varying;
            }
        const double fallback = varying > 0 ? sum / varying : 1.0;
        for (double v : rules.variances) ur.floor.push_back(rules.d_floor_share * (v > 0.0 ? v : fallback));
    }
    lowrank::Model next;
    const lowrank::Outcome o = lowrank::update(m, t, to_lowrank(total), ur, next);
    UpdateResult r;
    r.status = o.status;
    r.message = o.message;
    r.model = from_lowrank(o.ok() ? next : m);
    r.model.centre = model.mixture.centre;
    r.model.scale = model.mixture.scale;
    return r;
}

Mixture update_model(const PassModel& model, const ChunkStatistics& total, const UpdateRules& rules) {
    UpdateResult r = update(model, total, rules);
    if (r.status != 0) throw RequestError(RuleBreak{"update_model", r.message});
    return std::move(r.model);
}

}  // namespace torva
