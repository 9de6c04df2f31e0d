#include "start/start_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/em.h"
#include "engine/kept_events.h"
#include "parallel/team.h"
#include "parallel/thread_team.h"
#include "input/data_reader.h"
#include "numeric/status.h"
#include "start/kmeans.h"
#include "start/random_start.h"
#include "start/tweights.h"

namespace torva {

namespace {

// While it lives, the state's events go to `to` (the events kept for a
// start), or nowhere when the state had none.
class EventsKept {
public:
    EventsKept(State& s, KeptEvents& to) : s_(s), before_(s.events) {
        if (s.events) s.events = &to;
    }
    ~EventsKept() { s_.events = before_; }
    EventsKept(const EventsKept&) = delete;
    EventsKept& operator=(const EventsKept&) = delete;

private:
    State& s_;
    RunEvents* before_;
};

// The search's events for the run's events object, when it has one.
struct SearchEvents {
    RunEvents* ev;
    bool to_report;
    void begun() const {
        if (ev) ev->search_begun(to_report);
    }
    void called(bool kmeans, int index, const Rng& rng) const {
        if (ev) ev->start_called(kmeans, index, rng.iseed, to_report);
    }
    void ended(double loglik, bool rule_after) const {
        if (ev) ev->start_ended(loglik, rule_after, to_report);
    }
    void ignored(int status) const {
        if (ev) ev->start_ignored(status);
    }
    void listed(std::span<const double> accepted, bool none_found) const {
        if (ev) ev->search_ended(accepted, none_found, to_report);
    }
};

// Multiply-adds of one E-step up to which a search runs its starts side by
// side (each on one thread) rather than each start on every thread.
constexpr double kSideBySideWork = 2.5e7;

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

void updsol(State& s, const Candidate& c, std::vector<double>& xb, std::vector<double>& xd, const Faopts& faopts) {
    const int g = c.g;
    const std::span<const double> mu = c.mu, var = c.var, t = c.t, cand_xb = c.xb, cand_xd = c.xd;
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

StartFit fit(State& s, int g, SearchWork& w, const ShortFit& rules, BestStart& kept) {
    const Faopts& faopts = rules.faopts;
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t nmu = gu * static_cast<std::size_t>(s.natt);
    const std::size_t nvar = gu * s.pp();

    RunEvents* const ev = s.events;
    if (ev) ev->start_fit_called();

    // Borrow the model arrays: keep the best start aside, load the candidate.
    std::copy_n(s.xvar.begin(), nvar, w.save_var.begin());
    std::copy_n(s.xmu.begin(), nmu, w.save_mu.begin());
    std::copy_n(s.t.begin(), gu, w.save_t.begin());
    std::copy_n(w.var.begin(), nvar, s.xvar.begin());
    std::copy_n(w.mu.begin(), nmu, s.xmu.begin());
    std::copy_n(w.t.begin(), gu, s.t.begin());

    FitOptions o;
    o.tol = rules.tol;
    o.itmax = rules.itmax;
    o.iprog = 1;
    o.faopts = faopts;
    o.fsflag = 1.0;
    o.iresamp = rules.iresamp;
    FitWork work;
    const FitResult r = em_lent(s, g, w.xb, w.xd, o, work);  // the candidate's loadings and specific variances
    const StartFit out{r.loglik, static_cast<Status>(r.status)};

    // The fitted candidate back into w, the best start back into place;
    // xuu keeps the degrees of freedom of this fit.
    std::copy_n(s.t.begin(), gu, w.t.begin());
    std::copy_n(s.xmu.begin(), nmu, w.mu.begin());
    std::copy_n(s.xvar.begin(), nvar, w.var.begin());
    std::copy_n(w.save_var.begin(), nvar, s.xvar.begin());
    std::copy_n(w.save_mu.begin(), nmu, s.xmu.begin());
    std::copy_n(w.save_t.begin(), gu, s.t.begin());

    if (ev) ev->start_fit_returned();

    if (keeps_start(r.status, out.loglik, kept.best, kept.first)) {
        if (ev) ev->start_kept();
        kept.best = out.loglik;
        updsol(s, Candidate{g, w.mu, w.var, w.t, w.xb, w.xd}, kept.xb, kept.xd, faopts);
        kept.first = 0;
    }
    return out;
}

// One start of a search run side by side with the others: its partition
// (drawn in order beforehand for a random start; from the generator state
// at its turn for a k-means start), its short fit's results and its lines.
struct SideStart {
    bool kmeans = false;
    bool drawn_later = false;                // random: its draws made in its task
    int index = 0;
    Rng rng;                                 // the generator at its turn (k-means, drawn_later)
    std::vector<double> mu, var, t, xuu;     // the candidate, fitted in place
    std::vector<double> xb, xd;
    int ier = 0;
    bool fitted = false;                     // its short fit ran
    bool cleared = false;                    // ... and cleared the rows beyond g
    double current = 0.0;
    KeptEvents events;                       // its events, told in the order of the starts
    std::exception_ptr error;
};

struct SearchPlan {
    int g = 0, nrand = 0, nkmean = 0, iresamp = 0;
    double psub = 100.0;
    bool strong = false;           // the library's scheme (prepare_strong_search)
    double best = 0.0;             // the best start's log-likelihood, once finished
    bool deferred = false;         // starts fitted one by one in finish_search (defer_starts)
    int itmax = 0;
    double tol = 0.0;
    Faopts faopts = {1, 0, 0};
    std::vector<double> cmean, cvar;
    std::vector<SideStart> starts;
    int drawn = 0;                 // starts whose draws were made
    KeptEvents tail;               // the events of a start whose draws failed
    std::exception_ptr draw_error;
    // The weights of the last fitted start so far, and its index.
    std::mutex last_lock;
    int last_fitted = -1;
    std::vector<double> last_u;
};

PreparedSearch::PreparedSearch() : plan(std::make_unique<SearchPlan>()) {}
PreparedSearch::~PreparedSearch() = default;
PreparedSearch::PreparedSearch(PreparedSearch&&) noexcept = default;
PreparedSearch& PreparedSearch::operator=(PreparedSearch&&) noexcept = default;
bool PreparedSearch::complete() const { return !plan->draw_error; }
int drawn_starts(const PreparedSearch& ps) { return ps.plan->drawn; }

int side_by_side_team(const State& s, int gmax, int nrand, int nkmean, const Faopts& faopts,
                      int searches) {
    const long long starts = (std::max(0LL, static_cast<long long>(nrand)) + std::max(0, nkmean)) * std::max(1, searches);
    const int total = static_cast<int>(std::min<long long>(starts, std::numeric_limits<int>::max()));
    const double work = static_cast<double>(s.nind) * gmax *
                        (static_cast<double>(s.natt) * (s.natt + 1) / 2.0 + s.natt);
    const int team = task_threads(total, s.exec);
    return team > 1 && faopts[2] != 1 && work <= kSideBySideWork ? team : 1;
}

PreparedSearch prepare_search(State& s, int g, int nrand, int nkmean, double psub, int iresamp) {
    PreparedSearch ps;
    SearchPlan& pl = *ps.plan;
    pl.g = g;
    pl.nrand = nrand;
    pl.nkmean = nkmean;
    pl.iresamp = iresamp;
    pl.psub = psub;
    const bool to_report = iresamp == 0;
    const long long random_draws = random_start_draws(s.nind, psub);
    const int total = std::max(0, nrand) + std::max(0, nkmean);
    pl.cmean.assign(static_cast<std::size_t>(s.natt), 0.0);
    pl.cvar.assign(static_cast<std::size_t>(s.natt), 0.0);
    if (nkmean > 0) {
        int status = 0;
        kstand(s, pl.cmean, pl.cvar, status);
    }
    pl.starts.resize(static_cast<std::size_t>(total));
    SearchWork w;
    w.size_for(s, g);
    for (; pl.drawn < total; ++pl.drawn) {
        SideStart& st = pl.starts[static_cast<std::size_t>(pl.drawn)];
        st.kmeans = pl.drawn >= nrand;
        st.index = st.kmeans ? pl.drawn - nrand + 1 : pl.drawn + 1;
        KeptEvents& out = st.events;
        try {
            EventsKept keep(s, out);
            SearchEvents{s.events, to_report}.called(st.kmeans, st.index, s.rng);
            st.rng = s.rng;  // the generator at the start's turn
            if (st.kmeans) {
                // kmeans draws its seeds first, and nothing else; the
                // degrees of freedom as they stand at its turn.
                st.xuu = s.xuu;
                for (int k = kmeans_draws(g, s.natt, pl.cvar); k > 0; --k) randnum(s.rng);
            } else if (s.irobust == 0 && skip_draws(s.rng, random_draws)) {
                // The partition and its moments are formed in the start's
                // task from the generator at its turn; here the generator
                // only moves past its draws.
                st.drawn_later = true;
                st.xuu = s.xuu;
            } else {
                // Formed here when the draws cannot be skipped, and for a t
                // start, whose degrees of freedom follow from its moments
                // and pass on to the next start.
                randstd(s, s.ncov, s.rng, g, StartArrays{w.mu, w.var, w.t, w.tau}, psub);
                if (s.irobust != 0) tell_notes(s.events, updatexuu(s, s, g, w.mu, w.var, w.tau));
                st.mu = w.mu;
                st.var = w.var;
                st.t = w.t;
                st.xuu = s.xuu;
            }
        } catch (...) {
            pl.draw_error = std::current_exception();
            pl.tail = std::move(out);
            break;
        }
    }
    return ps;
}

void run_start(const State& s, PreparedSearch& ps, int k, std::unique_ptr<State>& c, int itmax,
               double tol, const Faopts& faopts) {
    SearchPlan& pl = *ps.plan;
    SideStart& st = pl.starts[static_cast<std::size_t>(k)];
    const int g = pl.g;
    const std::size_t gu = static_cast<std::size_t>(g);
    const std::size_t nmu = gu * static_cast<std::size_t>(s.natt);
    const std::size_t nvar = gu * s.pp();
    try {
        if (!c) {
            c = std::make_unique<State>(s);
            c->observer = nullptr;
        }
        State& cs = *c;
        cs.events = s.events;
        EventsKept keep(cs, st.events);
        SearchWork w;
        w.size_for(cs, g);
        if (st.drawn_later) {
            cs.rng = st.rng;
            if (pl.strong) {
                subset_start(cs, cs.ncov, cs.rng, g, cs.nattq, StartArrays{w.mu, w.var, w.t, w.tau});
                cs.xuu = st.xuu;
                if (cs.irobust != 0) tell_notes(cs.events, updatexuu(cs, cs, g, w.mu, w.var, w.tau));
                st.xuu = cs.xuu;
            } else {
                randstd(cs, cs.ncov, cs.rng, g, StartArrays{w.mu, w.var, w.t, w.tau}, pl.psub);
            }
            st.mu = w.mu;
            st.var = w.var;
            st.t = w.t;
        }
        if (st.kmeans) {
            cs.rng = st.rng;
            cs.xuu = st.xuu;
            const KmeansProblem kp{cs, cs.ncov, pl.cmean, pl.cvar, cs.exec};
            const KmeansStart out{w.mu, w.var, w.t, w.tau};
            const KmeansResult kr = pl.strong ? kmeans_plus(kp, cs.rng, g, out) : kmeans(kp, cs.rng, g, out);
            tell_notes(cs.events, kr.notes);
            if (kr.status != Status::ok) st.ier = static_cast<int>(kr.status);
            if (st.ier != 0) return;
            if (cs.irobust != 0) tell_notes(cs.events, updatexuu(cs, cs, g, w.mu, w.var, w.tau));
            st.mu = w.mu;
            st.var = w.var;
            st.t = w.t;
            st.xuu = cs.xuu;
        }
        cs.xuu = st.xuu;
        if (cs.events) cs.events->start_fit_called();
        std::copy_n(st.var.begin(), nvar, cs.xvar.begin());
        std::copy_n(st.mu.begin(), nmu, cs.xmu.begin());
        std::copy_n(st.t.begin(), gu, cs.t.begin());
        std::copy(s.xvar.begin() + static_cast<std::ptrdiff_t>(nvar), s.xvar.end(),
                  cs.xvar.begin() + static_cast<std::ptrdiff_t>(nvar));
        FitOptions o;
        o.tol = tol;
        o.itmax = itmax;
        o.faopts = faopts;
        o.iresamp = pl.iresamp;
        FitWork work;
        const FitResult r = em_lent(cs, g, w.xb, w.xd, o, work);
        st.current = r.loglik;
        st.ier = r.status;
        std::copy_n(cs.t.begin(), gu, st.t.begin());
        std::copy_n(cs.xmu.begin(), nmu, st.mu.begin());
        std::copy_n(cs.xvar.begin(), nvar, st.var.begin());
        st.cleared = std::all_of(cs.xvar.begin() + static_cast<std::ptrdiff_t>(nvar),
                                 cs.xvar.end(), [](double v) { return v == 0.0; });
        st.xuu = cs.xuu;
        st.xb = std::move(w.xb);
        st.xd = std::move(w.xd);
        st.fitted = true;
        {
            std::lock_guard<std::mutex> hold(pl.last_lock);
            if (k > pl.last_fitted) {
                pl.last_fitted = k;
                pl.last_u = cs.u;
            }
        }
        if (cs.events) cs.events->start_fit_returned();
    } catch (...) {
        st.error = std::current_exception();
    }
}

void run_searches(const State& s, std::span<PreparedSearch> searches, int team, int itmax,
                  double tol, const Faopts& faopts) {
    const std::vector<const State*> sources(searches.size(), &s);
    run_searches(std::span<const State* const>(sources), searches, team, itmax, tol, faopts);
}

void run_searches(std::span<const State* const> sources, std::span<PreparedSearch> searches,
                  int team, int itmax, double tol, const Faopts& faopts) {
    // Every start of every search, in order, each fitted on the thread's copy
    // of its search's state (one copy per thread and distinct state).
    // The searches of more components first: their fits take longest, and
    // the order in which the fits run changes nothing else.
    struct Job {
        PreparedSearch* search;
        int start;
        std::size_t source;
    };
    std::vector<const State*> distinct;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const auto at = std::find(distinct.begin(), distinct.end(), sources[i]);
        const std::size_t source = static_cast<std::size_t>(at - distinct.begin());
        if (at == distinct.end()) distinct.push_back(sources[i]);
        for (int k = 0; k < searches[i].plan->drawn; ++k) jobs.push_back(Job{&searches[i], k, source});
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.search->plan->g > b.search->plan->g; });
    const int njobs = static_cast<int>(jobs.size());
    const std::size_t nsources = std::max<std::size_t>(distinct.size(), 1);
    std::vector<std::unique_ptr<State>> copies(static_cast<std::size_t>(std::max(team, 1)) * nsources);
    std::atomic<int> next{0};
    run_team(team, [&](int me) {
        for (int j; (j = next.fetch_add(1, std::memory_order_relaxed)) < njobs;) {
            const Job& job = jobs[static_cast<std::size_t>(j)];
            std::unique_ptr<State>& c = copies[static_cast<std::size_t>(me) * nsources + job.source];
            run_start(*distinct[job.source], *job.search, job.start, c, itmax, tol, faopts);
        }
    });
}

// What the search's fits leave in the state as one thread leaves it: the
// weights and degrees of freedom of the last short fit, and rows of the
// covariance matrices beyond the search's nvar values cleared when a fit
// cleared them.
void leave_fits_state(State& s, const SearchPlan& pl, std::size_t nvar) {
    if (pl.last_fitted >= 0) {
        s.u = pl.last_u;
        s.xuu = pl.starts[static_cast<std::size_t>(pl.last_fitted)].xuu;
    }
    for (int k = 0; k < pl.drawn; ++k)
        if (pl.starts[static_cast<std::size_t>(k)].cleared) {
            std::fill(s.xvar.begin() + static_cast<std::ptrdiff_t>(nvar), s.xvar.end(), 0.0);
            break;
        }
}

bool finish_search(State& s, PreparedSearch& ps, std::vector<double>& xb,
                   std::vector<double>& xd, const Faopts& faopts) {
    SearchPlan& pl = *ps.plan;
    const int g = pl.g;
    const bool to_report = pl.iresamp == 0;
    const int total = std::max(0, pl.nrand) + std::max(0, pl.nkmean);
    const std::size_t nvar = static_cast<std::size_t>(g) * s.pp();

    leave_fits_state(s, pl, nvar);

    // Start by start, as one thread: lines, the choice of the best, the list.
    const SearchEvents events{s.events, to_report};
    std::vector<double> accepted;
    double best = 0.0;
    int first = 1;
    int done = 0;
    events.begun();
    std::unique_ptr<State> copy;
    for (int k = 0; k < pl.drawn; ++k) {
        SideStart& st = pl.starts[static_cast<std::size_t>(k)];
        if (pl.deferred) run_start(s, ps, k, copy, pl.itmax, pl.tol, pl.faopts);
        st.events.tell_to(s.events);
        if (st.error) std::rethrow_exception(st.error);
        auto tell = [&](double loglik, bool listed) {
            if (!s.observer) return;
            StartOutcome o;
            o.kmeans = st.kmeans;
            o.index = st.index;
            o.loglik = loglik;
            o.status = st.ier;
            o.accepted = listed;
            s.observer->start_done(g, o, ++done, total);
        };
        if (!st.fitted) {
            events.ignored(st.ier);
            tell(std::numeric_limits<double>::quiet_NaN(), false);
            continue;
        }
        if (keeps_start(st.ier, st.current, best, first)) {
            if (s.events) s.events->start_kept();
            best = st.current;
            const std::vector<double> keep_xuu = s.xuu;
            s.xuu = st.xuu;
            updsol(s, Candidate{g, st.mu, st.var, st.t, st.xb, st.xd}, xb, xd, faopts);
            s.xuu = keep_xuu;
            first = 0;
        }
        events.ended(st.current, !st.kmeans);
        const bool listed = st.ier <= 0 && !std::isnan(st.current);
        if (st.ier <= 0) {
            if (!std::isnan(st.current)) accepted.push_back(st.current);
        } else {
            events.ignored(st.ier);
        }
        tell(st.current, listed);
    }
    if (pl.draw_error) {
        pl.tail.tell_to(s.events);
        std::rethrow_exception(pl.draw_error);
    }

    if (pl.deferred) {
        leave_fits_state(s, pl, nvar);
    }
    events.listed(accepted, first == 1);
    pl.best = best;
    return first == 0;
}

double search_best(const PreparedSearch& ps) { return ps.plan->best; }

void defer_starts(PreparedSearch& ps, int itmax, double tol, const Faopts& faopts) {
    ps.plan->deferred = true;
    ps.plan->itmax = itmax;
    ps.plan->tol = tol;
    ps.plan->faopts = faopts;
}

namespace {

std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

Rng derived_generator(const Rng& base, std::span<const int> salt) {
    std::uint64_t h = 0x5eed5eedULL;
    for (int k = 0; k < 3; ++k) h = mix(h ^ static_cast<std::uint32_t>(base.iseed[k]));
    for (const int v : salt) h = mix(h ^ static_cast<std::uint32_t>(v));
    Rng r;
    r.randok = base.randok;
    for (int k = 0; k < 3; ++k) {
        h = mix(h);
        r.iseed[k] = 1 + static_cast<int>(h % static_cast<std::uint64_t>(kSeedMax[k]));
    }
    return r;
}

PreparedSearch prepare_strong_search(State& s, const Rng& base, int g, int nrand, int nkmean,
                                     int iresamp) {
    PreparedSearch ps;
    SearchPlan& pl = *ps.plan;
    pl.g = g;
    pl.nrand = nrand;
    pl.nkmean = nkmean;
    pl.iresamp = iresamp;
    pl.strong = true;
    const bool to_report = iresamp == 0;
    const int total = std::max(0, nrand) + std::max(0, nkmean);
    pl.cmean.assign(static_cast<std::size_t>(s.natt), 0.0);
    pl.cvar.assign(static_cast<std::size_t>(s.natt), 0.0);
    if (nkmean > 0) {
        int status = 0;
        kstand(s, pl.cmean, pl.cvar, status);
    }
    pl.starts.resize(static_cast<std::size_t>(total));
    for (; pl.drawn < total; ++pl.drawn) {
        SideStart& st = pl.starts[static_cast<std::size_t>(pl.drawn)];
        st.kmeans = pl.drawn >= nrand;
        st.index = st.kmeans ? pl.drawn - nrand + 1 : pl.drawn + 1;
        const int salt[2] = {st.kmeans ? 2 : 1, st.index};
        st.rng = derived_generator(base, salt);
        st.drawn_later = !st.kmeans;
        st.xuu = s.xuu;
        EventsKept keep(s, st.events);
        SearchEvents{s.events, to_report}.called(st.kmeans, st.index, st.rng);
    }
    return ps;
}

SearchCounts strong_counts(int g, SearchCounts given, StartGrowth grow) {
    const int least = static_cast<int>(std::min<long long>(static_cast<long long>(kStartsPerComponent) * std::max(g, 1),
                                                           std::numeric_limits<int>::max()));
    auto count = [&](int n, bool grows) { return n > 0 && grows ? std::max(n, least) : std::max(n, 0); };
    return SearchCounts{count(given.nrand, grow.nrand), count(given.nkmean, grow.nkmean)};
}

void split_start(const State& s, const FittedModel& prev, SearchWork& w) {
    const int g0 = prev.g;
    const int p = s.natt;
    const int q = s.nattq;
    const std::size_t pp = s.pp();
    // The previous components' covariance matrices B B' + D.
    auto covariance = [&](int k, double* vk) {
        for (int j = 0; j < p; ++j)
            for (int l = 0; l <= j; ++l) {
                double sum = 0.0;
                for (int f = 0; f < q; ++f)
                    sum += prev.xb[(static_cast<std::size_t>(k) * p + j) * q + f] *
                           prev.xb[(static_cast<std::size_t>(k) * p + l) * q + f];
                if (j == l) sum += prev.xd[static_cast<std::size_t>(k) * p + j];
                vk[ic(l, j)] = sum;
            }
    };
    int big = 0;
    for (int k = 1; k < g0; ++k)
        if (prev.t[static_cast<std::size_t>(k)] > prev.t[static_cast<std::size_t>(big)]) big = k;
    for (int k = 0; k < g0; ++k) {
        std::copy_n(prev.mu.begin() + static_cast<std::ptrdiff_t>(k) * p, p, w.mu.begin() + static_cast<std::ptrdiff_t>(k) * p);
        covariance(k, w.var.data() + static_cast<std::size_t>(k) * pp);
        w.t[static_cast<std::size_t>(k)] = prev.t[static_cast<std::size_t>(k)];
    }
    // The leading direction a = B v of the largest component, v the leading
    // eigenvector of B'B (power iteration from the all-ones vector).
    const double* b = prev.xb.data() + static_cast<std::size_t>(big) * p * q;
    std::vector<double> btb(static_cast<std::size_t>(q) * q, 0.0), v(static_cast<std::size_t>(q), 1.0),
        nv(static_cast<std::size_t>(q)), a(static_cast<std::size_t>(p), 0.0);
    for (int f = 0; f < q; ++f)
        for (int h = 0; h < q; ++h)
            for (int j = 0; j < p; ++j) btb[static_cast<std::size_t>(f) * q + h] += b[j * q + f] * b[j * q + h];
    for (int it = 0; it < 100; ++it) {
        double norm = 0.0;
        for (int f = 0; f < q; ++f) {
            double sum = 0.0;
            for (int h = 0; h < q; ++h) sum += btb[static_cast<std::size_t>(f) * q + h] * v[static_cast<std::size_t>(h)];
            nv[static_cast<std::size_t>(f)] = sum;
            norm += sum * sum;
        }
        norm = std::sqrt(norm);
        if (!(norm > 0.0)) break;
        for (int f = 0; f < q; ++f) v[static_cast<std::size_t>(f)] = nv[static_cast<std::size_t>(f)] / norm;
    }
    for (int j = 0; j < p; ++j)
        for (int f = 0; f < q; ++f) a[static_cast<std::size_t>(j)] += b[j * q + f] * v[static_cast<std::size_t>(f)];
    const std::size_t nk = static_cast<std::size_t>(g0);
    double* m0 = w.mu.data() + static_cast<std::size_t>(big) * p;
    double* m1 = w.mu.data() + nk * p;
    for (int j = 0; j < p; ++j) {
        m1[j] = m0[j] - a[static_cast<std::size_t>(j)];
        m0[j] += a[static_cast<std::size_t>(j)];
    }
    w.t[static_cast<std::size_t>(big)] /= 2.0;
    w.t[nk] = w.t[static_cast<std::size_t>(big)];
    double* v0 = w.var.data() + static_cast<std::size_t>(big) * pp;
    if (s.ncov != 1)
        for (int j = 0; j < p; ++j)
            for (int l = 0; l <= j; ++l) v0[ic(l, j)] -= 0.75 * a[static_cast<std::size_t>(j)] * a[static_cast<std::size_t>(l)];
    std::copy_n(v0, pp, w.var.data() + nk * pp);
}

bool auto_search(State& s, int g, const SearchCounts& n, double psub, const ShortFit& rules,
                 std::vector<double>& xb, std::vector<double>& xd) {
    const int nrand = n.nrand, nkmean = n.nkmean, itmax = rules.itmax, iresamp = rules.iresamp;
    const double tol = rules.tol;
    const Faopts& faopts = rules.faopts;
    // Starts side by side when the fits are small, they draw nothing from
    // the generator (random loadings would), and there are several.
    const int team = side_by_side_team(s, g, nrand, nkmean, faopts, 1);
    if (team > 1) {
        PreparedSearch ps = prepare_search(s, g, nrand, nkmean, psub, iresamp);
        run_searches(s, std::span<PreparedSearch>(&ps, 1), team, itmax, tol, faopts);
        return finish_search(s, ps, xb, xd, faopts);
    }

    const SearchEvents events{s.events, iresamp == 0};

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

    BestStart kept{xb, xd};
    double current = 0.0;
    int ier = 0;
    auto fit_start = [&] {
        const StartFit r = fit(s, g, w, rules, kept);
        current = r.loglik;
        ier = static_cast<int>(r.status);
    };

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
            events.ignored(ier);
        }
        tell(kmeans_start, index, current, ier, listed);
    };

    events.begun();

    for (int j = 1; j <= nrand; ++j) {
        events.called(false, j, s.rng);
        randstd(s, s.ncov, s.rng, g, StartArrays{w.mu, w.var, w.t, w.tau}, psub);
        if (s.irobust != 0) tell_notes(s.events, updatexuu(s, s, g, w.mu, w.var, w.tau));
        fit_start();
        events.ended(current, true);
        record_outcome(false, j);
    }

    for (int j = 1; j <= nkmean; ++j) {
        events.called(true, j, s.rng);
        const KmeansResult kr = kmeans(KmeansProblem{s, s.ncov, cmean, cvar, s.exec}, s.rng, g,
                                       KmeansStart{w.mu, w.var, w.t, w.tau});
        tell_notes(s.events, kr.notes);
        ier = static_cast<int>(kr.status);
        if (ier != 0) {
            events.ignored(ier);
            tell(true, j, std::numeric_limits<double>::quiet_NaN(), ier, false);
            continue;
        }
        if (s.irobust != 0) tell_notes(s.events, updatexuu(s, s, g, w.mu, w.var, w.tau));
        fit_start();
        events.ended(current, false);
        record_outcome(true, j);
    }

    events.listed(accepted, kept.first == 1);
    return kept.first == 0;
}

}  // namespace torva
