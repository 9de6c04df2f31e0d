// Parametric bootstrap of -2 log Lambda for g versus g + 1 components: the
// original pair of fits and nboot replicates on samples simulated from the
// fitted g-component model; their criteria and statistics are told as events
// (BootstrapEvents) from which the caller forms its lines.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "analyses/settings.h"
#include "engine/kept_events.h"
#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

// The -2 log Lambda values of a bootstrap for its summary: the original
// pair's (0 when it gave none) and those of the replicates that gave one,
// each beside its replicate number.
struct BootstrapValues {
    double original = 0.0;
    std::vector<double> values;
    std::vector<int> replicate;
};

// A replicate's form for its headings: r (0: the original data), the
// observations, variables and factors of its fits.
struct ReplicateForm {
    int r = 0;
    int n = 0, p = 0, q = 0;
};

// The criterion of replicate r's fit of g components: its BIC and -2 log L
// (0 when the fit gave no results); side: a partition start's run, whose
// side file gets them too.
struct FitCriterion {
    int r = 0;
    int g = 0;
    double bic = 0.0;
    double m2logl = 0.0;
    bool side = false;
};

// What a bootstrap tells as it goes, as values, in the order of the
// dialogue's lines: it starts; replicate r begins (before its fit of g
// components) and its fit of g1 = g + 1 begins; each of the two fits gives
// its criterion and the pair its statistic (NaN: one fit gave none); a
// partition start's run draws its sample (n x p, row-major); the replicate
// ends; a partition start refuses replicates; the summary of the values. The
// fits' own events go to the state's RunEvents. report/bootstrap_lines.h
// forms the dialogue's lines; no observer: nothing is formed.
class BootstrapEvents {
public:
    virtual ~BootstrapEvents() = default;
    virtual void started() {}
    virtual void replicate_begun(const ReplicateForm& /*form*/, int /*g*/) {}
    virtual void larger_begun(const ReplicateForm& /*form*/, int /*g1*/) {}
    virtual void criterion(const FitCriterion& /*c*/) {}
    virtual void statistic(int /*r*/, double /*value*/) {}
    virtual void sample_drawn(std::span<const double> /*x*/, int /*n*/, int /*p*/) {}
    virtual void replicate_ended(int /*r*/) {}
    virtual void replicates_refused() {}
    virtual void summary(int /*g*/, const BootstrapValues& /*values*/) {}

    // Where the events of a replicate's fit made side by side with others
    // are held until the replicate is told (in the one-thread order, to the
    // state's RunEvents): by default kept as values; report/bootstrap_lines.h
    // forms their lines as they come, on the fit's own thread.
    virtual std::unique_ptr<KeptEvents> held_events() { return std::make_unique<KeptEvents>(); }
};

// g = st.gmin = st.gmax. With a partition start (istart 1) the data file holds,
// after the first partition, a partition for g + 1 groups, the observations
// again and a partition for g groups. A partition start with nboot > 0 ends
// after the original pair (replicates_refused) with no summary. Every step
// is told to events when given.
void bootstrap(State& s, const Settings& st, FreeReader& data, BootstrapEvents* events);

// Sorts values ascending by exchanging a pair only when the earlier value is
// strictly greater (not a stable sort), carrying replicate (of the same
// length) along.
void sort_statistics(std::vector<double>& values, std::vector<int>& replicate);

// Three uniforms in [0, 1) from the platform generator, re-seeded from the
// clock on every call (the seeds of a simulation with a partition start).
std::array<double, 3> clock_seeded_uniforms();

}  // namespace torva
