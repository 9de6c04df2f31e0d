// The set-up of a run, one routine for the dialogue's driver and the
// library: the generator's self-test and the seeds, the storage check and
// the arrays, the scaling of the data and the stored start, each step a
// function the caller calls in its own order (the driver reads the data and
// the stored values between them). The steps return what went wrong as
// values and write no line; the callers form their own lines or refusals.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "analyses/settings.h"
#include "engine/model_state.h"
#include "input/start_readers.h"
#include "numeric/status.h"

namespace torva {

// The stored parameters of a start as values: g proportions, g x p means and
// g x p x p full covariance matrices (row-major; the lower triangle is used).
struct ParameterValues {
    std::span<const double> weights, means, covariances;
};

// Told of each part of stored parameters as it is placed (the parts of
// input/start_readers.h), for the lines a caller writes about them.

// What a run is set up from, beside the state's form (n, p, q, covariance
// option, nu option): the settings (mode, g range, kind of start, scaling),
// the seeds (given: the generator starts from them, a first seed of 0 keeping
// its own state with that seed 0; none: as the state holds them), the nu
// values of t components (given: the starting nu of every component row, the
// last one repeated; none: as the state holds them), and the stored start as
// values (a partition's labels 1..g; parameters, or none when they were read
// into the model arrays already).
struct RunRequest {
    Settings st;
    std::optional<std::array<int, 3>> seeds;
    std::optional<std::vector<double>> nu;
    std::span<const int> partition;
    std::optional<ParameterValues> parameters;
    PartPlaced placed;  // told of each part of parameters given as values
};

// Data given as values (the library): n x p row-major, read in place unless
// copy (the run then owns a copy it may change).
struct RunData {
    int n = 0, p = 0;
    const double* x = nullptr;
    bool copy = false;
};

// The arrays a run keeps beside the state: the column moments and the
// centre and scale of a standardised run, the memberships of the t-weight
// start, and the sample of a bootstrap replicate.
struct RunArrays {
    std::vector<double> cmean, cvar, centre, scale, tau, xsamp;
};

// What stopped a set-up step: a column without positive variance (0-based,
// the data cannot be scaled), or stored matrices that cannot be inverted for
// the moment estimates of nu (failure holds the inversion's status).
enum class SetupFault { none, constant_column, parameters_not_invertible };
struct SetupStatus {
    SetupFault fault = SetupFault::none;
    int column = -1;
    StepFailure failure;
    bool ok() const { return fault == SetupFault::none; }
};

// The generator's self-test (its failure: numbers cannot be drawn; the run
// may go on without them), then the state's generator as it was tested.
StepFailure test_generator(State& s);

// The request's seeds into the generator, and the generator's seeds saved as
// the run's first (each replicate and range restarts from them).
void set_seeds(State& s, const RunRequest& rq);

// Places data given as values in the state (n, p, all columns used).
void place_data(State& s, const RunData& d);

// The storage of the run's component rows checked before any array is made,
// then the model arrays and the run's own (a t run's memberships, a
// bootstrap's sample) and the request's nu. Throws std::bad_alloc.
void allocate_run(State& s, const RunRequest& rq, RunArrays& w);

// Standardises every column (mean 0, variance 1) when the settings ask,
// leaving the centre and scale in w; the first constant column stops it with
// nothing changed.
SetupStatus scale_run(Data& d, const RunRequest& rq, RunArrays& w);

// The stored start of the settings' kind: a partition converted into the
// starting model, or parameters (placed from the request's values when
// given) with the starting nu of t components. Automatic starts: nothing.
SetupStatus stored_start(State& s, const RunRequest& rq, RunArrays& w);

// Every step in order over data given as values (the library's calls):
// generator, seeds, data, arrays, scaling, stored start.
SetupStatus prepare_run(State& s, const RunRequest& rq, const RunData& d, RunArrays& w);

}  // namespace torva
