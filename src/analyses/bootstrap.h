// Parametric bootstrap of -2 log Lambda for g versus g + 1 components: the
// original pair of fits and nboot replicates on samples simulated from the
// fitted g-component model, the information-criterion lines and the unsorted
// and sorted statistics appended to the bootstrap file.
#pragma once

#include <array>
#include <vector>

#include "analyses/settings.h"
#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

// g = st.gmin = st.gmax. With a partition start (istart 1) the data file holds,
// after the first partition, a partition for g + 1 groups, the observations
// again and a partition for g groups; the side file (unit 40) gets the
// criteria and the simulated sample. A partition start with nboot > 0 ends
// after the original pair with a four-line console message and no summary.
// statistics, when given, receives one value per replicate (the data first):
// its -2 log Lambda, or NaN when one of its two fits gave none.
void bootstrap(State& s, const Settings& st, FreeReader& data, std::vector<double>* statistics = nullptr);

// The -2 log Lambda values of a bootstrap for its summary: the original
// pair's (0 when it gave none) and those of the replicates that gave one,
// each beside its replicate number.
struct BootstrapValues {
    double original = 0.0;
    std::vector<double> values;
    std::vector<int> replicate;
};

// The summary block of the bootstrap file (unit 25, opened by the caller):
// the two headings, the original line and the replicates' values in the
// order given, then the original line again and the values sorted ascending,
// each labelled by its replicate number.
void write_bootstrap_summary(int g, BootstrapValues list);

// Sorts values ascending by exchanging a pair only when the earlier value is
// strictly greater (not a stable sort), carrying replicate (of the same
// length) along.
void sort_statistics(std::vector<double>& values, std::vector<int>& replicate);

// Three uniforms in [0, 1) from the platform generator, re-seeded from the
// clock on every call (the seeds of a simulation with a partition start).
std::array<double, 3> clock_seeded_uniforms();

}  // namespace torva
