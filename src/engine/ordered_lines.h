// Many lines of a unit formed on the team's threads and written in order:
// put_lines(unit, count, line) writes the lines line(0, r) .. line(count-1, r)
// (each filling an empty Record r) exactly as count calls of units::put
// would, forming runs of lines side by side when there are enough of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine/team.h"
#include "engine/thread_team.h"
#include "textio/freeform_writer.h"
#include "textio/units.h"

namespace torva {

// Lines per run formed by one thread, and the runs formed before they are
// written (a bound on the text held at a time).
constexpr int kLinesPerRun = 1024;
constexpr int kRunsAtOnce = 64;

template <class Line>
void put_lines(int unit, int count, Line line) {
    const int runs = (count + kLinesPerRun - 1) / kLinesPerRun;
    const int team = runs < 4 ? 1 : task_threads(runs);
    if (team <= 1) {
        for (int j = 0; j < count; ++j) {
            Record r;
            line(j, r);
            units::put(unit, r);
        }
        return;
    }
    // Two windows of runs: while the threads form the lines of one, the
    // calling thread first writes those of the one before.
    const int windows = (runs + kRunsAtOnce - 1) / kRunsAtOnce;
    std::vector<std::string> text[2] = {std::vector<std::string>(kRunsAtOnce),
                                        std::vector<std::string>(kRunsAtOnce)};
    auto runs_in = [&](int w) { return std::min(kRunsAtOnce, runs - w * kRunsAtOnce); };
    for (int w = 0; w <= windows; ++w) {
        const int here = w < windows ? runs_in(w) : 0;
        std::vector<std::string>& out = text[w % 2];
        std::atomic<int> next{0};
        run_team(team, [&](int t) {
            if (t == 0 && w > 0) {
                const std::vector<std::string>& done = text[(w - 1) % 2];
                for (int k = 0; k < runs_in(w - 1); ++k)
                    units::put_text(unit, done[static_cast<std::size_t>(k)]);
            }
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < here;) {
                std::string& o = out[static_cast<std::size_t>(k)];
                o.clear();
                const int j0 = (w * kRunsAtOnce + k) * kLinesPerRun;
                const int j1 = std::min(count, j0 + kLinesPerRun);
                for (int j = j0; j < j1; ++j) {
                    Record r;
                    line(j, r);
                    o += r.str();
                    o += '\n';
                }
            }
        });
    }
}

}  // namespace torva
