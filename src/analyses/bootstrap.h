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

// The summary block of the bootstrap file (unit 25, opened by the caller):
// the two headings, the unsorted list, then the list with positions 2 on
// sorted ascending and labelled by their replicate. xlam[0] is the original
// sample's value (0 when the list is empty).
void write_bootstrap_summary(int g, std::vector<double> xlam);

// irank becomes 1, 1, 2, ..., count - 1 (the label of each position); then
// positions 1 to count - 1 of xlam are sorted ascending by exchanging a pair
// only when the earlier value is strictly greater, carrying irank along.
void sort_statistics(std::vector<double>& xlam, std::vector<int>& irank);

// Three uniforms in [0, 1) from the platform generator, re-seeded from the
// clock on every call (the seeds of a simulation with a partition start).
std::array<double, 3> clock_seeded_uniforms();

}  // namespace torva
