#include "analyses/run_setup.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "analyses/stored_start.h"
#include "input/data_reader.h"
#include "numeric/packed_determinant.h"
#include "numeric/random.h"

namespace torva {

StepFailure test_generator(State& s) {
    const int ier = static_cast<int>(deterrandom(s.rng));
    if (ier != 0) return {Failure::generator_self_test, ier};
    return {};
}

void set_seeds(State& s, const RunRequest& rq) {
    if (rq.seeds) {
        const std::array<int, 3>& seeds = *rq.seeds;
        if (seeds[0] != 0) {
            std::copy(seeds.begin(), seeds.end(), std::begin(s.rng.iseed));
        } else {
            s.rng.iseed[0] = 0;
        }
    }
    std::copy(std::begin(s.rng.iseed), std::end(s.rng.iseed), s.iseed0);
}

void place_data(State& s, const RunData& d) {
    s.nind = d.n;
    s.natt = d.p;
    s.sub = {100, d.p};
    s.ldx = d.p;
    if (d.copy) {
        s.x.assign(d.x, d.x + static_cast<std::size_t>(d.n) * static_cast<std::size_t>(d.p));
    } else {
        s.view = d.x;
    }
}

void allocate_run(State& s, const RunRequest& rq, RunArrays& w) {
    // All of the model and work arrays must be obtainable before any is
    // made: the G covariance matrices dominate (a few thousand variables
    // need gigabytes), and an allocator that cannot return a failure (or
    // memory that is only promised) would end the process instead.
    const Settings& st = rq.st;
    check_run_storage(s, st);
    const int G = component_rows(st);
    if (rq.nu) {
        const std::vector<double>& nu = *rq.nu;
        s.xuuorg.assign(static_cast<std::size_t>(G), 0.0);
        if (s.irobust >= 1 && s.irobust <= 3 && !nu.empty())
            for (std::size_t i = 0; i < static_cast<std::size_t>(G); ++i)
                s.xuuorg[i] = nu[std::min(i, nu.size() - 1)];
    }
    allocate_model(s, G);
    w.cmean.assign(checked_size(s.natt, 1), 0.0);
    w.cvar.assign(checked_size(s.natt, 1), 0.0);
    // The 0/1 memberships serve only the t-weight start, and the simulated
    // sample only the bootstrap.
    if (s.irobust != 0) w.tau.assign(checked_size(s.nind, G), 0.0);
    if (st.imode == 4) w.xsamp.assign(checked_size(s.nind, s.natt), 0.0);
}

SetupStatus scale_run(Data& d, const RunRequest& rq, RunArrays& w) {
    if (rq.st.iscale != 1.0) return {};
    int status = 0;
    kstand(d, w.cmean, w.cvar, status);
    int bad = constant_column(d);
    if (bad < 0) bad = standardise(d, w.cmean, w.cvar);
    if (bad >= 0) return {SetupFault::constant_column, bad, {}};
    w.centre = w.cmean;
    w.scale.resize(w.cvar.size());
    for (std::size_t k = 0; k < w.cvar.size(); ++k) w.scale[k] = std::sqrt(w.cvar[k]);
    return {};
}

namespace {

// Parameters given as values into the model arrays, each part told as placed.
void place_parameters(State& s, const ParameterValues& v, int g, const PartPlaced& placed) {
    const std::size_t p = static_cast<std::size_t>(s.natt);
    const std::size_t pp = s.pp();
    std::copy(v.means.begin(), v.means.end(), s.xmu.begin());
    std::copy(v.weights.begin(), v.weights.end(), s.t.begin());
    for (std::size_t i = 0; i < static_cast<std::size_t>(g); ++i)
        for (std::size_t r = 0; r < p; ++r)
            for (std::size_t c = 0; c <= r; ++c)
                s.xvar[i * pp + ic(static_cast<int>(r), static_cast<int>(c))] = v.covariances[(i * p + r) * p + c];
    if (!placed) return;
    for (int i = 1; i <= g; ++i) {
        placed(ParameterPart::mean, i);
        placed(ParameterPart::covariance, i);
    }
    placed(ParameterPart::proportions, 0);
    placed(ParameterPart::all, 0);
}

}  // namespace

SetupStatus stored_start(State& s, const RunRequest& rq, RunArrays& w) {
    const int g = rq.st.gmin;
    if (rq.st.istart == 1.0) {
        partition_start(s, rq.partition, g, w.tau, rq.placed);
    } else if (rq.st.istart == 2.0) {
        if (rq.parameters) place_parameters(s, *rq.parameters, g, rq.placed);
        if (s.irobust != 0 && !parameters_start(s, g, w.tau)) return {SetupFault::parameters_not_invertible, -1, {}};
    }
    return {};
}

SetupStatus prepare_run(State& s, const RunRequest& rq, const RunData& d, RunArrays& w) {
    test_generator(s);  // a generator that fails its test still serves stored starts
    place_data(s, d);
    set_seeds(s, rq);
    allocate_run(s, rq, w);
    const SetupStatus scaled = scale_run(s, rq, w);
    if (!scaled.ok()) return scaled;
    return stored_start(s, rq, w);
}

}  // namespace torva
