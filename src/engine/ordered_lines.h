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
    std::vector<std::string> text(static_cast<std::size_t>(std::min(runs, kRunsAtOnce)));
    for (int first = 0; first < runs; first += kRunsAtOnce) {
        const int here = std::min(kRunsAtOnce, runs - first);
        std::atomic<int> next{0};
        run_team(std::min(team, here), [&](int) {
            for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < here;) {
                std::string& out = text[static_cast<std::size_t>(k)];
                out.clear();
                const int j0 = (first + k) * kLinesPerRun;
                const int j1 = std::min(count, j0 + kLinesPerRun);
                for (int j = j0; j < j1; ++j) {
                    Record r;
                    line(j, r);
                    out += r.str();
                    out += '\n';
                }
            }
        });
        for (int k = 0; k < here; ++k) units::put_text(unit, text[static_cast<std::size_t>(k)]);
    }
}

}  // namespace torva
