#include "analyses/fit_driver.h"

#include <algorithm>
#include <memory>
#include <string>

#include "analyses/fit_results.h"
#include "analyses/simulate.h"
#include "engine/em.h"
#include "input/data_reader.h"
#include "start/search_sample.h"
#include "start/start_search.h"

namespace torva {
namespace {

// Start search for g components, then the final fit from the best start.
// Returns false (after saying so) when the search accepted no start: the
// arrays then hold no start of this search and the final fit is not run.
bool fit_after_search(State& s, const Settings& st, int g, bool found, std::vector<double>& xb,
                      std::vector<double>& xd, int iresamp) {
    if (!found) {
        if (s.events) s.events->fit_skipped(g);
        s.twologl = 0.0;
        if (s.observer) s.observer->fit_skipped(g);
        return false;
    }
    std::copy(s.xuubest.begin(), s.xuubest.end(), s.xuu.begin());
    s.twologl = 0.0;
    // The loadings and specific variances of the best start are kept.
    final_fit(s, g, xb, xd, final_options(st, 0.0, iresamp));
    return true;
}

bool search_and_fit(State& s, const Settings& st, int g, std::vector<double>& xb,
                    std::vector<double>& xd, int iresamp) {
    const bool found = auto_search(s, g, SearchCounts{st.nrand, st.nkmean}, st.psub,
                                   ShortFit{st.tol[0], st.itmax[0], st.faopts, iresamp}, xb, xd);
    return fit_after_search(s, st, g, found, xb, xd, iresamp);
}

// The library's searches (strong starts) for g = gmin..gmax, one g after the
// other: each g its own search from generators derived from the run's seeds
// and g (the same for g within a range and alone), run side by side when the
// fits are small, the run's generator left as it was; from the second g on
// (normal components) a start split from the previous g's final model is
// fitted as well and kept when better. Returns whether the last g was fitted.
bool strong_range(State& s, const Settings& st, int gmin, int gmax, std::vector<double>& xb,
                  std::vector<double>& xd, int iresamp) {
    Rng seeds;
    seeds.randok = s.rng.randok;
    std::copy(std::begin(s.iseed0), std::end(s.iseed0), std::begin(seeds.iseed));
    const std::size_t p = static_cast<std::size_t>(s.natt);
    const std::size_t q = static_cast<std::size_t>(s.nattq);
    FittedModel prev;
    bool fitted = true;
    // Beyond st.search_sample observations the starts are fitted on that
    // many rows, drawn once from the run's seeds; the final fits on all.
    std::unique_ptr<State> sampled;
    if (st.search_sample > 0 && s.nind > st.search_sample) {
        const int sample_salt[2] = {0, 7};
        sampled = std::make_unique<State>(
            sample_state(s, sample_rows(s.nind, st.search_sample, derived_generator(seeds, sample_salt))));
    }
    for (int g = gmin; g <= gmax; ++g) {
        const int salt[1] = {g};
        const Rng base = derived_generator(seeds, salt);
        const SearchCounts n = strong_counts(g, {st.nrand, st.nkmean}, {st.grow_nrand, st.grow_nkmean});
        s.xuu = s.xuuorg;
        State& ss = sampled ? *sampled : s;  // the state the starts are fitted on
        if (sampled) copy_search_model(s, ss);
        PreparedSearch ps = prepare_strong_search(ss, base, g, n.nrand, n.nkmean, iresamp);
        const int team = side_by_side_team(ss, g, n.nrand, n.nkmean, st.faopts, 1);
        if (team > 1) run_searches(ss, std::span<PreparedSearch>(&ps, 1), team, st.itmax[0], st.tol[0], st.faopts);
        else defer_starts(ps, st.itmax[0], st.tol[0], st.faopts);
        bool found = finish_search(ss, ps, xb, xd, st.faopts);
        if (prev.g > 0 && prev.g == g - 1 && s.irobust == 0) {
            const Rng run_rng = ss.rng;
            const int split_salt[2] = {g, 3};
            ss.rng = derived_generator(seeds, split_salt);
            {
                // Its n x g memberships are given back before the final fit.
                SearchWork w;
                w.size_for(ss, g);
                split_start(ss, prev, w);
                BestStart kept{xb, xd, search_best(ps), found ? 0 : 1};
                fit(ss, g, w, ShortFit{st.tol[0], st.itmax[0], st.faopts, iresamp}, kept);
                found = kept.first == 0;
            }
            ss.rng = run_rng;
        }
        if (sampled) copy_search_model(ss, s);
        fitted = fit_after_search(s, st, g, found, xb, xd, iresamp);
        prev.g = 0;
        if (fitted) {
            const std::size_t gu = static_cast<std::size_t>(g);
            prev.g = g;
            prev.mu.assign(s.xmu.begin(), s.xmu.begin() + static_cast<std::ptrdiff_t>(gu * p));
            prev.t.assign(s.t.begin(), s.t.begin() + static_cast<std::ptrdiff_t>(gu));
            prev.xb.assign(xb.begin(), xb.begin() + static_cast<std::ptrdiff_t>(gu * p * q));
            prev.xd.assign(xd.begin(), xd.begin() + static_cast<std::ptrdiff_t>(gu * p));
        }
    }
    return fitted;
}

// The sample of a bootstrap replicate (iresamp 1) and the model-file block
// for gmax components, after the last final fit of a range.
void end_of_range(State& s, int gmax, bool fitted, const std::vector<double>& xb,
                  const std::vector<double>& xd, std::vector<double>& xsamp, int iresamp) {
    if (iresamp == 1) {
        // No sample is drawn from a gmax fit that was skipped: xsamp keeps its rows.
        if (fitted) tell_notes(s.events, makesample(s, s.rng, {s.nind, s.natt, gmax, xd, xb}, {xsamp}));
        std::copy(std::begin(s.rng.iseed), std::end(s.rng.iseed), std::begin(s.iseed0));
    }
    tell_model_block(s, gmax, xb, xd);
}

}  // namespace

FitOptions final_options(const Settings& st, double fsflag, int iresamp) {
    FitOptions o;
    o.aitken = st.aitken;
    o.factor_steps = st.factor_steps;
    o.squarem = st.squarem;
    o.tol = st.tol[1];
    o.itmax = st.itmax[1];
    o.iprog = 2;
    o.faopts = st.faopts;
    o.fsflag = fsflag;
    o.iresamp = iresamp;
    return o;
}

void fit_range(State& s, const Settings& st, int gmin, int gmax, std::vector<double>& xsamp,
               int iresamp) {
    // A fit holds p x q arrays of every component several times over (the
    // loadings here and in the start search, the EM driver's xbeta and the
    // factor step's work): a number of factors for which they cannot all be
    // had stops here with the storage message.
    storage_for(checked_size(gmax + 2, s.natt), checked_size(6, s.nattq), sizeof(double));
    std::vector<double> xb(checked_size(gmax, checked_size(s.natt, s.nattq)), 0.0);
    std::vector<double> xd(checked_size(gmax, s.natt), 0.0);

    // The status of the final fit is not examined: a fit that ends with an
    // error still leaves its model-file block. twologl is cleared before each
    // final fit, so a fit that writes no results (skipped, or abandoned early
    // by em) leaves 0 rather than an earlier fit's value for the criterion;
    // the bootstrap takes no -2 log Lambda from a fit with 0.
    bool fitted = true;
    if (st.istart != 3.0) {
        s.twologl = 0.0;
        final_fit(s, gmax, xb, xd, final_options(st, 1.0, iresamp));
    } else if (st.strong_starts) {
        fitted = strong_range(s, st, gmin, gmax, xb, xd, iresamp);
    } else {
        // Each g starts from the model arrays as the previous g left them.
        // Small fits: the starts of every g side by side (the final fits, which
        // draw nothing, then one g after the other).
        const int team = side_by_side_team(s, gmax, st.nrand, st.nkmean, st.faopts, gmax - gmin + 1);
        if (team > 1 && gmax > gmin) {
            std::vector<PreparedSearch> searches;
            for (int g = gmin; g <= gmax; ++g) {
                searches.push_back(prepare_search(s, g, st.nrand, st.nkmean, st.psub, iresamp));
                if (!searches.back().complete()) break;
            }
            run_searches(s, searches, team, st.itmax[0], st.tol[0], st.faopts);
            for (std::size_t k = 0; k < searches.size(); ++k) {
                const int g = gmin + static_cast<int>(k);
                const bool found = finish_search(s, searches[k], xb, xd, st.faopts);
                fitted = fit_after_search(s, st, g, found, xb, xd, iresamp);
            }
        } else {
            for (int g = gmin; g <= gmax; ++g) fitted = search_and_fit(s, st, g, xb, xd, iresamp);
        }
    }

    end_of_range(s, gmax, fitted, xb, xd, xsamp, iresamp);
}

bool fit_prepared(State& s, const Settings& st, int g, PreparedSearch& ps,
                  std::vector<double>& xsamp, int iresamp) {
    storage_for(checked_size(g + 2, s.natt), checked_size(6, s.nattq), sizeof(double));
    std::vector<double> xb(checked_size(g, checked_size(s.natt, s.nattq)), 0.0);
    std::vector<double> xd(checked_size(g, s.natt), 0.0);
    const bool found = finish_search(s, ps, xb, xd, st.faopts);
    const bool fitted = fit_after_search(s, st, g, found, xb, xd, iresamp);
    end_of_range(s, g, fitted, xb, xd, xsamp, iresamp);
    return fitted;
}

void tell_model_block(const State& s, int g, const std::vector<double>& xb, const std::vector<double>& xd) {
    if (!s.events) return;
    const std::size_t gs = static_cast<std::size_t>(g);
    const std::size_t p = static_cast<std::size_t>(s.natt);
    s.events->model_block(ModelBlock{g, s.natt, s.nattq, std::span<const double>(s.xmu).first(gs * p), xb, xd,
                                     std::span<const double>(s.t).first(gs)});
}

}  // namespace torva
