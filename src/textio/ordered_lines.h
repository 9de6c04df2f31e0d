// Many lines of a unit formed on the team's threads (those ex allows) and
// written in order: put_lines(ex, unit, count, line) writes the lines
// line(0, r) .. line(count-1, r) (each filling an empty Record r) exactly as
// count calls of units::put would, forming runs of lines side by side when
// there are enough of them; put_runs(ex, unit, count, run) does the same for
// texts of whole lines, and put_fixed_int_lines for a long list of integers
// under a fixed layout.
#pragma once

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/team.h"
#include "parallel/thread_team.h"
#include "textio/fixed_format.h"
#include "textio/freeform_writer.h"
#include "textio/units.h"

namespace torva {

// Lines per run formed by one thread, and the runs formed before they are
// written (a bound on the text held at a time).
constexpr int kLinesPerRun = 1024;
constexpr int kRunsAtOnce = 64;

// Writes run(0, t) .. run(count-1, t) in order, where run(k, t) appends the
// whole lines (each ended by '\n') of text k to an empty string t; texts are
// formed side by side when there are at least four.
template <class Run>
void put_runs(const Execution& ex, int unit, int count, Run run) {
    const int team = count < 4 ? 1 : task_threads(count, ex);
    if (team <= 1) {
        std::string t;
        for (int k = 0; k < count; ++k) {
            t.clear();
            run(k, t);
            units::put_text(unit, t);
        }
        return;
    }
    // Two windows of texts: while the threads form the texts of one, the
    // calling thread first writes those of the one before.
    const int windows = (count + kRunsAtOnce - 1) / kRunsAtOnce;
    std::vector<std::string> text[2] = {std::vector<std::string>(kRunsAtOnce),
                                        std::vector<std::string>(kRunsAtOnce)};
    auto runs_in = [&](int w) { return std::min(kRunsAtOnce, count - w * kRunsAtOnce); };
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
                run(w * kRunsAtOnce + k, o);
            }
        });
    }
}

template <class Line>
void put_lines(const Execution& ex, int unit, int count, Line line) {
    const int runs = (count + kLinesPerRun - 1) / kLinesPerRun;
    if (runs < 4) {
        for (int j = 0; j < count; ++j) {
            Record r;
            line(j, r);
            units::put(unit, r);
        }
        return;
    }
    put_runs(ex, unit, runs, [&](int k, std::string& o) {
        const int j0 = k * kLinesPerRun;
        const int j1 = std::min(count, j0 + kLinesPerRun);
        Record r;
        for (int j = j0; j < j1; ++j) {
            r.clear();
            line(j, r);
            o += r.str();
            o += '\n';
        }
    });
}

// put_fixed_ints(unit, layout, values), the lines formed in runs side by
// side where the layout starts every line afresh (fixed_items_per_line).
inline void put_fixed_int_lines(const Execution& ex, int unit, std::string_view layout, std::span<const int> values) {
    const std::size_t per = static_cast<std::size_t>(fixed_items_per_line(layout));
    const std::size_t chunk = per * kLinesPerRun;
    if (per == 0 || values.size() < 4 * chunk) {
        put_fixed_ints(unit, layout, values);
        return;
    }
    const int runs = static_cast<int>((values.size() + chunk - 1) / chunk);
    put_runs(ex, unit, runs, [&](int k, std::string& o) {
        const std::size_t from = static_cast<std::size_t>(k) * chunk;
        o = format_fixed_ints(layout, values.subspan(from, std::min(chunk, values.size() - from)));
    });
}

}  // namespace torva
