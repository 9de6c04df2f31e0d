// The figure of a call's storage, counted from the arrays a run makes. Per
// observation it holds, in doubles: for t components the t-weights u (n x G,
// G the component rows: g_max of a range, g + 1 for one g) and, with
// estimated degrees of freedom, two copies of tau and u for the nu update
// (normal components store no weights); a final fit's posteriors and, for t
// components, Mahalanobis distances (n x g each); the results a call returns
// (posteriors and, for t components, t-weights, n x g each, for every g of
// the range; a final
// fit's posteriors become its result's, and are copied only when a line
// sink takes the results' lines) and the
// log-densities of their restatement (n). The automatic search holds, per
// copy of the state fitting starts (one, or one per thread when the starts
// run side by side), a start's memberships and its short fit's posteriors
// (n x g each; t components also distances, u and the nu copies, and the
// last fit's u) and k-means' nearest distances and labels; beyond
// SearchOptions::sample observations (strong starts) these are counted over
// the sample, with the sample's own copy of its rows. The work of the
// threads (blocks of 256 observations) and of the components (g packed
// p x p matrices on the dense path; on the low-rank path no p x p matrix,
// low_rank_bytes) is small beside them.
#include "library/storage_need.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "library/lowrank_path.h"

#include "input/memory_limit.h"

namespace torva {

DataView view_of(const Dataset& d) { return DataView{d.n, d.p, d.x.data()}; }

StorageNeed fit_storage(long long n, int p, const FitRequest& request, bool bootstrap, bool lines) {
    const double N = static_cast<double>(n < 0 ? 0 : n);
    const double P = p < 1 ? 1.0 : static_cast<double>(p);
    const bool range = request.g_max > request.g_min;
    const double gmax = static_cast<double>(request.g_max < 1 ? 1 : request.g_max);
    const double G = range ? gmax : gmax + 1.0;
    const bool t = request.distribution == Distribution::t;
    const bool estimated = t && request.nu_option != NuOption::fixed;
    const double weights = t ? G * (estimated ? 3.0 : 1.0) : 0.0;  // u and the nu update's copies
    // n x g arrays returned: posteriors (and t-weights of t components) of every g of the range.
    const double gmin = static_cast<double>(request.g_min < 1 ? 1 : request.g_min);
    const double kept = t ? 2.0 : 1.0;
    double results = kept * (gmax >= gmin ? (gmax * (gmax + 1.0) - (gmin - 1.0) * gmin) / 2.0 : gmax);
    if (bootstrap) results = kept * (2.0 * gmax + 1.0);
    // A final fit's tau becomes its result's posteriors (a copy with lines);
    // its distances are given back before the result is formed.
    const double per = weights + (t ? gmax : 0.0) + (lines ? gmax : 0.0)
                       + results + 1.0;  // the results and their log-densities
    StorageNeed need;
    need.per_observation = 8.0 * N * per;
    if (request.start == StartKind::automatic) {
        const bool strong = request.starts == Starts::strong;
        const double sample = static_cast<double>(request.search.sample);
        const bool sampled = strong && sample > 0.0 && N > sample;
        const double M = sampled ? sample : N;
        const double pp = P * (P + 1.0) / 2.0;
        const double threads = static_cast<double>(usable_threads(request.threads));
        // Starts side by side: one copy of the state per thread (small fits only).
        const double copies = M * gmax * (pp + P) <= 2.5e7 ? threads : 1.0;
        const double start = 2.0 * gmax + (t ? gmax + 2.0 * weights : 0.0) + 2.0;
        need.per_observation += 8.0 * M * (copies * start + (sampled ? P + weights : 0.0));
    }
    // A scaled run standardises a copy; a bootstrap keeps the data, its
    // sample and the engine's own copy.
    need.data = 8.0 * N * P * ((bootstrap ? 3.0 : 0.0) + (request.scale && !bootstrap ? 1.0 : 0.0));
    const double threads = static_cast<double>(usable_threads(request.threads));
    const double pp = P * (P + 1.0) / 2.0;
    // The process itself (code, libraries, the output stage's blocks of rows): 64 MB.
    const bool low_rank =
        !bootstrap && chosen_path(request, static_cast<int>(std::min<long long>(n, INT_MAX)), p) == Path::low_rank;
    const double components =
        low_rank ? low_rank_bytes(static_cast<int>(std::min<long long>(n, INT_MAX)), static_cast<int>(gmax), p, request.q)
                 : 8.0 * G * (8.0 * pp + 4.0 * P * P);
    need.work = threads * 8.0 * 256.0 * (4.0 * P + 4.0 * G) + components + 64e6;
    return need;
}

unsigned long long obtainable_memory() { return obtainable_bytes(); }

std::string bytes_text(double bytes) {
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
    char buf[32];
    if (bytes < 1000.0) {
        std::snprintf(buf, sizeof buf, "%.0f bytes", bytes);
        return buf;
    }
    int u = 0;
    double v = bytes / 1000.0;
    while (v >= 1000.0 && u < 4) {
        v /= 1000.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, v < 10.0 ? "%.2f %s" : v < 100.0 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
    return buf;
}

void check_storage(const StorageNeed& need) {
    const unsigned long long room = obtainable_bytes();
    if (room == 0 || need.total() <= static_cast<double>(room)) return;
    std::string line = "the run needs " + bytes_text(need.total()) + " beside the data (";
    if (need.data > 0.0) line += "a copy of the data " + bytes_text(need.data) + ", ";
    line += "per-observation arrays " + bytes_text(need.per_observation) + ", work " + bytes_text(need.work) +
            "), but " + bytes_text(static_cast<double>(room)) + " can be had";
    throw StorageRefused(need.total(), static_cast<double>(room), line);
}

void check_fit_storage(long long n, int p, const FitRequest& request, bool bootstrap) {
    check_storage(fit_storage(n, p, request, bootstrap));
}

}  // namespace torva
