/*
 * Turns run events into closures that can be replayed later on another RunEvents. Each override
 * captures its arguments by value and hands the closure to keep, which appends it to a list;
 * tell_to runs the list in order and leaves it empty. Spans are copied into vectors or arrays
 * first, because the caller's storage may be changed or gone by the time of the replay. Nothing
 * here takes a lock, so keeping and telling on one object must not overlap between threads.
 */
#include "engine/kept_events.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace torva {

void KeptEvents::notes(const std::vector<Note>& n) {
    keep([n](RunEvents& e) { e.notes(n); });
}
void KeptEvents::failure(const StepFailure& f) {
    keep([f](RunEvents& e) { e.failure(f); });
}
void KeptEvents::setup_started() {
    keep([](RunEvents& e) { e.setup_started(); });
}
void KeptEvents::em_started(bool progress_to_report) {
    keep([progress_to_report](RunEvents& e) { e.em_started(progress_to_report); });
}
void KeptEvents::start_not_finite(int component) {
    keep([component](RunEvents& e) { e.start_not_finite(component); });
}
void KeptEvents::estep_done(double loglik) {
    keep([loglik](RunEvents& e) { e.estep_done(loglik); });
}
void KeptEvents::iteration(int g, int k, double loglik, std::span<const double> logdet, bool to_report) {
    // The closure owns the log-determinants as a vector; the span passed on at the replay views
    // that copy.
    keep([g, k, loglik, d = std::vector<double>(logdet.begin(), logdet.end()), to_report](RunEvents& e) {
        e.iteration(g, k, loglik, d, to_report);
    });
}
void KeptEvents::first_loglik_not_finite() {
    keep([](RunEvents& e) { e.first_loglik_not_finite(); });
}
void KeptEvents::loglik_not_finite(int k) {
    keep([k](RunEvents& e) { e.loglik_not_finite(k); });
}
void KeptEvents::not_converged(int itmax) {
    keep([itmax](RunEvents& e) { e.not_converged(itmax); });
}
void KeptEvents::search_begun(bool to_report) {
    keep([to_report](RunEvents& e) { e.search_begun(to_report); });
}
void KeptEvents::start_called(bool kmeans, int index, std::span<const int> seeds, bool to_report) {
    // The replay passes a span of exactly three seeds: missing ones are 0 and any beyond the third
    // are dropped, so seeds {7, 9} are told as {7, 9, 0}.
    std::array<int, 3> s{};
    for (std::size_t k = 0; k < s.size() && k < seeds.size(); ++k) s[k] = seeds[k];
    keep([kmeans, index, s, to_report](RunEvents& e) { e.start_called(kmeans, index, s, to_report); });
}
void KeptEvents::start_fit_called() {
    keep([](RunEvents& e) { e.start_fit_called(); });
}
void KeptEvents::start_fit_returned() {
    keep([](RunEvents& e) { e.start_fit_returned(); });
}
void KeptEvents::start_kept() {
    keep([](RunEvents& e) { e.start_kept(); });
}
void KeptEvents::start_ended(double loglik, bool rule_after, bool to_report) {
    keep([loglik, rule_after, to_report](RunEvents& e) { e.start_ended(loglik, rule_after, to_report); });
}
void KeptEvents::start_ignored(int status) {
    keep([status](RunEvents& e) { e.start_ignored(status); });
}
void KeptEvents::search_ended(std::span<const double> listed, bool none_found, bool to_report) {
    keep([l = std::vector<double>(listed.begin(), listed.end()), none_found, to_report](RunEvents& e) {
        e.search_ended(l, none_found, to_report);
    });
}

namespace {

std::vector<double> copy_of(std::span<const double> v) { return {v.begin(), v.end()}; }

}  // namespace

void KeptEvents::results(const FitResults& r) {
    // The scores' observations are kept as compact rows of p.
    struct Copy {
        // Its spans must view the vectors below, not the caller's arrays, before the copy is kept.
        FitResults r;
        std::vector<double> t, mu, xd, xb, tau, u, x, beta, smu;
        std::vector<int> group, count;
    };
    const FactorScores& f = r.scores;
    std::vector<double> x(static_cast<std::size_t>(r.n) * static_cast<std::size_t>(f.p));
    // Only the first p values of a row are taken: with p = 2 and ldx = 5, row 2 is read from
    // offset 10 and written at offset 4.
    for (std::size_t j = 0; j < static_cast<std::size_t>(r.n); ++j)
        std::copy_n(f.x.data() + j * f.ldx, f.p, x.data() + j * static_cast<std::size_t>(f.p));
    // Held by shared_ptr so that the spans set below stay valid: copying or moving the closure
    // copies only the pointer, and the vectors keep their addresses.
    auto c = std::make_shared<Copy>(Copy{r, copy_of(r.t), copy_of(r.mu), copy_of(r.xd), copy_of(r.xb),
                                         copy_of(r.tau), copy_of(r.u), std::move(x), copy_of(f.beta), copy_of(f.mu),
                                         {r.group.begin(), r.group.end()}, {r.count.begin(), r.count.end()}});
    c->r.t = c->t;
    c->r.mu = c->mu;
    c->r.xd = c->xd;
    c->r.xb = c->xb;
    c->r.tau = c->tau;
    c->r.u = c->u;
    c->r.scores.x = c->x;
    // The stride must shrink with the compacted rows, since FactorScores::of finds observation j
    // at j * ldx.
    c->r.scores.ldx = static_cast<std::size_t>(f.p);
    c->r.scores.beta = c->beta;
    c->r.scores.mu = c->smu;
    c->r.group = c->group;
    c->r.count = c->count;
    keep([c](RunEvents& e) { e.results(c->r); });
}
void KeptEvents::model_block(const ModelBlock& b) {
    // The ModelBlock is built inside the call, so its spans view the closure's own vectors
    // wherever the closure has been moved. The final true marks the event as one tell_to can leave
    // out.
    keep([g = b.g, p = b.p, q = b.q, mu = copy_of(b.mu), xb = copy_of(b.xb), xd = copy_of(b.xd),
          t = copy_of(b.t)](RunEvents& e) { e.model_block(ModelBlock{g, p, q, mu, xb, xd, t}); },
         true);
}
void KeptEvents::fit_skipped(int g) {
    keep([g](RunEvents& e) { e.fit_skipped(g); });
}

void KeptEvents::keep(std::function<void(RunEvents&)> call, bool block) {
    kept_.push_back(std::move(call));
    // Pushed together with the call so that both lists keep the same length and index.
    block_.push_back(block ? 1 : 0);
}

void KeptEvents::tell_to(RunEvents* to, bool with_blocks) {
    // The lists are moved out before any call is made, so an event kept during the replay goes to
    // the fresh list and does not disturb the loop.
    std::vector<std::function<void(RunEvents&)>> kept = std::move(kept_);
    std::vector<char> block = std::move(block_);
    kept_.clear();
    block_.clear();
    // Tested after the lists are emptied: a null target discards the events rather than leaving
    // them for a later call.
    if (!to) return;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (with_blocks || !block[i]) kept[i](*to);
}

}  // namespace torva
