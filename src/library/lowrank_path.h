// The library's low-rank path: fits of FitRequest on src/lowrank's kernels
// (no p x p matrix), the choice between the paths, and the conversions
// between the public Mixture and the low-rank model.
#pragma once

#include "lowrank/lowrank_model.h"
#include "torva/torva.h"

namespace torva {

// Refuses (RequestError naming FitRequest.path) a path the request cannot
// take: the low-rank path from stored covariance matrices or with legacy
// starts; the dense path whose p x p matrices exceed the memory this
// process can have (the message gives both paths' needs; nothing is
// allocated).
void check_path(const DataView& data, const FitRequest& request);

// The fits of a request on the low-rank path (a checked request whose
// chosen_path is low_rank). The path writes no lines: a line sink receives
// nothing; progress is told as on the dense path.
RunResult fit_low_rank(const DataView& data, const FitRequest& request, const Callbacks& cb);

// Bytes the dense path's p x p matrices of g components take (the
// estimate its storage check uses), and the low-rank path's storage beyond
// the data for n observations.
double dense_bytes(int g, int p);
// Whether p variables with q factors are many enough for the automatic
// choice to take the low-rank path (p > 150 + 10 q: above the measured
// crossover of whole fits, for the dense path's surer convergence in the
// middle range); factor_scores then avoids p x p too.
bool many_variables(int p, int q);
double low_rank_bytes(int n, int g, int p, int q);

lowrank::Model to_lowrank(const Mixture& m);
Mixture from_lowrank(const lowrank::Model& m);

}  // namespace torva
