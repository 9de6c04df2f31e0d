#include "analyses/fit_driver.h"

#include <algorithm>
#include <string>

#include "analyses/simulate.h"
#include "engine/em.h"
#include "input/data_reader.h"
#include "start/start_search.h"
#include "textio/units.h"

namespace torva {
namespace {

// Start search for g components, then the final fit from the best start.
// Returns false (after saying so) when the search accepted no start: the
// arrays then hold no start of this search and the final fit is not run.
bool search_and_fit(State& s, int g, const std::array<int, 2>& itmax,
                    const std::array<double, 2>& tol, int nrand, int nkmean,
                    const Faopts& faopts, double psub, std::vector<double>& xb,
                    std::vector<double>& xd, int iresamp) {
    if (!auto_search(s, g, itmax[0], nrand, nkmean, tol[0], psub, faopts, xb, xd, iresamp)) {
        const std::string groups = g == 1 ? "group" : "groups";
        console_and_report(Record() << "No starting solution was accepted for" << g << groups
                                    << "; the final fit for" << g << groups + " is skipped.");
        s.twologl = 0.0;
        if (s.observer) s.observer->fit_skipped(g);
        return false;
    }
    std::copy(s.xuubest.begin(), s.xuubest.end(), s.xuu.begin());
    double loglik = 0.0;
    int ier = 0;
    s.twologl = 0.0;
    em(s, g, loglik, tol[1], itmax[1], 2, faopts, xb, xd, 1.0, 0.0, ier, iresamp);
    return true;
}

}  // namespace

void main(State& s, int gmin, int gmax, const std::array<int, 2>& itmax,
          const std::array<double, 2>& tol, int imode, double istart, int nrand, int nkmean,
          const Faopts& faopts, double psub, std::vector<double>& xsamp, int iresamp) {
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
    if (istart != 3.0) {
        double loglik = 0.0;
        int ier = 0;
        s.twologl = 0.0;
        em(s, gmax, loglik, tol[1], itmax[1], 2, faopts, xb, xd, 1.0, 1.0, ier, iresamp);
    } else if (imode == 2) {
        fitted = search_and_fit(s, gmax, itmax, tol, nrand, nkmean, faopts, psub, xb, xd, iresamp);
    } else if (imode == 3) {
        // Each g starts from the model arrays as the previous g left them.
        for (int g = gmin; g <= gmax; ++g)
            fitted = search_and_fit(s, g, itmax, tol, nrand, nkmean, faopts, psub, xb, xd, iresamp);
    }

    if (iresamp == 1) {
        // No sample is drawn from a gmax fit that was skipped: xsamp keeps its rows.
        if (fitted) makesample(s, gmax, xd, xb, xsamp);
        std::copy(std::begin(s.rng.iseed), std::end(s.rng.iseed), std::begin(s.iseed0));
    }

    write_model_block(s, gmax, xb, xd);
}

void write_model_block(const State& s, int g, const std::vector<double>& xb,
                       const std::vector<double>& xd) {
    const std::size_t p = static_cast<std::size_t>(s.natt);
    const std::size_t q = static_cast<std::size_t>(s.nattq);
    const std::span<const double> mu(s.xmu), b(xb), d(xd);
    for (std::size_t k = 0; k < static_cast<std::size_t>(g); ++k) {
        units::put(kModel, Record() << mu.subspan(k * p, p));
        for (std::size_t j = 0; j < p; ++j) units::put(kModel, Record() << b.subspan((k * p + j) * q, q));
        units::put(kModel, Record() << d.subspan(k * p, p));
    }
    units::put(kModel, Record() << std::span<const double>(s.t).first(static_cast<std::size_t>(g)));
}

}  // namespace torva
