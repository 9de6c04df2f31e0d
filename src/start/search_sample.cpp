/*
 * Draws a repeatable, ordered sample of row numbers and builds a smaller state that holds just
 * those observations. sample_rows hashes the seeds of base into a stream of its own, so base does
 * not advance. sample_state then copies the settings and the chosen rows, allocates the model, and
 * ends with copy_search_model, which can also carry a model between states.
 */
#include "start/search_sample.h"

#include <algorithm>
#include <cstddef>

namespace torva {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::vector<std::int64_t> sample_rows(std::int64_t n, std::int64_t m, const Rng& base) {
    std::vector<std::int64_t> rows;
    if (n <= 0) return rows;
    m = std::clamp<std::int64_t>(m, 0, n);
    rows.reserve(static_cast<std::size_t>(m));
    std::uint64_t state = 0x5A3B1E5Dull;
    for (int k = 0; k < 3; ++k) state = splitmix(state) ^ static_cast<std::uint32_t>(base.iseed[k]);
    // Row j is taken with probability (still wanted) / (rows left), a 53-bit
    // uniform against it: exactly m rows, in order.
    std::int64_t wanted = m;
    for (std::int64_t j = 0; j < n && wanted > 0; ++j) {
        const double u = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;
        // For n = 5 and m = 2, row 0 is taken when 5u < 2. Once wanted equals the rows left, u
        // below 1 makes the test certain, so the sample cannot fall short.
        if (u * static_cast<double>(n - j) < static_cast<double>(wanted)) {
            rows.push_back(j);
            --wanted;
        }
    }
    return rows;
}

State sample_state(const State& s, const std::vector<std::int64_t>& rows) {
    State ss;
    // The model's form and settings without its n-sized arrays.
    Model& m = ss;
    m.ncov = s.ncov;
    m.irobust = s.irobust;
    m.nattq = s.nattq;
    m.xuuorg = s.xuuorg;
    m.d_floor = s.d_floor;
    m.stable_logdet = s.stable_logdet;
    m.store_normal_weights = s.store_normal_weights;
    ss.nind = static_cast<int>(rows.size());
    ss.natt = s.natt;
    ss.ldx = s.natt;
    ss.sub = s.sub;
    const std::size_t p = static_cast<std::size_t>(s.natt);
    ss.x.resize(rows.size() * p);
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy_n(s.row(static_cast<int>(rows[r])), p, ss.x.data() + r * p);
    // Assigns the RunState part alone; the settings and rows set above stay.
    static_cast<RunState&>(ss) = static_cast<const RunState&>(s);
    // The sample's sizes are set before this call, and the model values are copied after it so
    // that they stand whatever allocation wrote.
    allocate_model(ss, s.G);
    copy_search_model(s, ss);
    return ss;
}

void copy_search_model(const State& from, State& to) {
    to.t = from.t;
    to.xmu = from.xmu;
    to.xvar = from.xvar;
    to.xuu = from.xuu;
    to.xuubest = from.xuubest;
}

}  // namespace torva
