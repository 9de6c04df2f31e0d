#include "start/start_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/em.h"
#include "input/data_reader.h"
#include "start/kmeans.h"
#include "start/random_start.h"
#include "start/tweights.h"
#include "textio/freeform_writer.h"
#include "textio/units.h"

namespace torva {

namespace {

const char* const kRule = "  --------------------------";

void line(int unit, const Record& r) { units::put(unit, r); }

Record text(const char* t) {
    Record r;
    r << t;
    return r;
}

// The three generator seeds as they stand now.
Record seeds_line(const State& s) {
    Record r;
    r << "     Seeds " << s.rng.iseed[0] << s.rng.iseed[1] << s.rng.iseed[2];
    return r;
}

void ignored(int ier) {
    Record r;
    r << "Due to error code " << ier << " this solution ignored";
    line(kReport, r);
}

}  // namespace

void SearchWork::size_for(const State& s, int g) {
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t p = static_cast<std::size_t>(s.natt);
    const std::size_t q = static_cast<std::size_t>(s.nattq);
    mu.assign(gu * p, 0.0);
    var.assign(gu * s.pp(), 0.0);
    t.assign(gu, 0.0);
    tau.assign(checked_size(s.nind, g), 0.0);
    xb.assign(gu * p * q, 0.0);
    xd.assign(gu * p, 0.0);
    save_mu.assign(gu * p, 0.0);
    save_var.assign(gu * s.pp(), 0.0);
    save_t.assign(gu, 0.0);
}

bool keeps_start(int ier, double current, double best, int first) {
    // The program's own rule kept a first start whatever its log-likelihood;
    // a start whose log-likelihood is not a number is never kept here, also
    // when it is the first, so a later valid start is not measured against NaN.
    if (ier > 0 || std::isnan(current)) return false;
    return first == 1 || current > best;
}

void updsol(State& s, int g, std::span<const double> mu, std::span<const double> var,
            std::span<const double> t, std::vector<double>& xb, std::vector<double>& xd,
            std::span<const double> cand_xb, std::span<const double> cand_xd,
            const Faopts& faopts) {
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t p = static_cast<std::size_t>(s.natt);
    const std::size_t q = static_cast<std::size_t>(s.nattq);
    // Under equal covariance matrices the engine reads component 0 only.
    const std::size_t nvar = (s.ncov == 1 ? 1 : gu) * s.pp();
    std::copy_n(var.begin(), nvar, s.xvar.begin());
    std::copy_n(t.begin(), gu, s.t.begin());
    std::copy_n(mu.begin(), gu * p, s.xmu.begin());
    if (faopts[0] == 1) {
        std::copy_n(cand_xb.begin(), gu * p * q, xb.begin());
        std::copy_n(cand_xd.begin(), gu * p, xd.begin());
    }
    s.xuubest = s.xuu;
}

void fit(State& s, int g, SearchWork& w, double tol, int itmax, double& best, double& current,
         int& first, const Faopts& faopts, std::vector<double>& xb, std::vector<double>& xd,
         int& ier, int iresamp) {
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t nmu = gu * static_cast<std::size_t>(s.natt);
    const std::size_t nvar = gu * s.pp();

    console(text("Calling EM from Fit"));

    // Borrow the model arrays: keep the best start aside, load the candidate.
    std::copy_n(s.xvar.begin(), nvar, w.save_var.begin());
    std::copy_n(s.xmu.begin(), nmu, w.save_mu.begin());
    std::copy_n(s.t.begin(), gu, w.save_t.begin());
    std::copy_n(w.var.begin(), nvar, s.xvar.begin());
    std::copy_n(w.mu.begin(), nmu, s.xmu.begin());
    std::copy_n(w.t.begin(), gu, s.t.begin());

    FitOptions o;
    o.tol = tol;
    o.itmax = itmax;
    o.iprog = 1;
    o.faopts = faopts;
    o.fsflag = 1.0;
    o.iresamp = iresamp;
    FitWork work;
    const FitResult r = em(s, g, w.xb, w.xd, o, work);
    current = r.loglik;
    ier = r.status;

    // The fitted candidate back into w, the best start back into place;
    // xuu keeps the degrees of freedom of this fit.
    std::copy_n(s.t.begin(), gu, w.t.begin());
    std::copy_n(s.xmu.begin(), nmu, w.mu.begin());
    std::copy_n(s.xvar.begin(), nvar, w.var.begin());
    std::copy_n(w.save_var.begin(), nvar, s.xvar.begin());
    std::copy_n(w.save_mu.begin(), nmu, s.xmu.begin());
    std::copy_n(w.save_t.begin(), gu, s.t.begin());

    console(text("Return to fit from EM "));

    if (keeps_start(ier, current, best, first)) {
        console(text("Update"));
        best = current;
        updsol(s, g, w.mu, w.var, w.t, xb, xd, w.xb, w.xd, faopts);
        first = 0;
    }
}

bool auto_search(State& s, int g, int itmax, int nrand, int nkmean, double tol, double psub,
                 const Faopts& faopts, std::vector<double>& xb, std::vector<double>& xd,
                 int iresamp) {
    const bool to_report = iresamp == 0;
    auto put_report = [&](const Record& r) {
        if (to_report) line(kReport, r);
    };

    SearchWork w;
    w.size_for(s, g);
    // The program's own list stopped at 3000 values; this one grows as needed.
    std::vector<double> accepted;
    accepted.reserve(static_cast<std::size_t>(
        std::min<std::int64_t>(std::int64_t{std::max(0, nrand)} + std::max(0, nkmean), 3000)));

    // The column moments of the k-means starts, the same for every start.
    std::vector<double> cmean(static_cast<std::size_t>(s.natt), 0.0);
    std::vector<double> cvar(static_cast<std::size_t>(s.natt), 0.0);
    if (nkmean > 0) {
        int status = 0;
        kstand(s, cmean, cvar, status);
    }

    double best = 0.0;
    double current = 0.0;
    int first = 1;
    int ier = 0;

    // A start is listed when its fit ended without a positive status; a
    // log-likelihood that is not a number does not count as a solution.
    const int total = std::max(0, nrand) + std::max(0, nkmean);
    int done = 0;
    auto tell = [&](bool kmeans_start, int index, double loglik, int status, bool listed) {
        if (!s.observer) return;
        StartOutcome o;
        o.kmeans = kmeans_start;
        o.index = index;
        o.loglik = loglik;
        o.status = status;
        o.accepted = listed;
        s.observer->start_done(g, o, ++done, total);
    };
    auto record_outcome = [&](bool kmeans_start, int index) {
        const bool listed = ier <= 0 && !std::isnan(current);
        if (ier <= 0) {
            if (!std::isnan(current)) accepted.push_back(current);
        } else {
            ignored(ier);
        }
        tell(kmeans_start, index, current, ier, listed);
    };

    put_report(text(kRule));

    for (int j = 1; j <= nrand; ++j) {
        {
            Record r;
            r << "  Calling Random Start " << j;
            console(r);
        }
        if (to_report) {
            Record r;
            r << "  Random Start " << j;
            line(kReport, r);
            line(kReport, seeds_line(s));
        }
        randcon(s, g, w.mu, w.var, w.t, w.tau, psub);
        if (s.irobust != 0) updatexuu(s, g, w.mu, w.var, w.tau);
        fit(s, g, w, tol, itmax, best, current, first, faopts, xb, xd, ier, iresamp);
        {
            Record r;
            r << "     Log Likelihood = " << current;
            put_report(r);
        }
        put_report(text(kRule));
        record_outcome(false, j);
    }

    for (int j = 1; j <= nkmean; ++j) {
        {
            Record r;
            r << "  Calling K-means Start " << j;
            console(r);
        }
        if (to_report) {
            Record r;
            r << "  K-means Start " << j;
            line(kReport, r);
            line(kReport, seeds_line(s));
        }
        ier = 0;
        kmeans(s, g, w.mu, w.var, w.t, w.tau, cmean, cvar, ier);
        if (ier != 0) {
            ignored(ier);
            tell(true, j, std::numeric_limits<double>::quiet_NaN(), ier, false);
            continue;
        }
        if (s.irobust != 0) updatexuu(s, g, w.mu, w.var, w.tau);
        fit(s, g, w, tol, itmax, best, current, first, faopts, xb, xd, ier, iresamp);
        {
            Record r;
            r << "     Log Likelihood = " << current;
            put_report(r);
        }
        record_outcome(true, j);
    }

    if (to_report) {
        line(kReport, Record());
        line(kReport, text("Possible starting solutions found"));
        Record list;
        list << std::span<const double>(accepted);
        line(kReport, list);
        line(kReport, text(kRule));
        line(kReport, Record());
        if (first == 1) console(text("No solutions found."));
    }
    return first == 0;
}

}  // namespace torva
