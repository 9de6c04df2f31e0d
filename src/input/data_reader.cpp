#include "input/data_reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/storage.h"
#include "parallel/team.h"
#include "input/memory_limit.h"
#include "parallel/thread_team.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

// Room for rows x cols doubles, or std::bad_alloc.
std::size_t doubles(std::int64_t rows, std::int64_t cols) {
    return storage_for(rows, cols, sizeof(double));
}

// "observation <j> of the data matrix" into a reused buffer.
std::string_view observation_name(std::string& buf, int j) {
    buf.assign("observation ");
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, j);
    buf.append(digits, r.ptr);
    buf.append(" of the data matrix");
    return buf;
}

void check_columns(const Data& s, int nsub) {
    for (int k = 0; k < nsub; ++k) {
        const int c = s.sub[static_cast<std::size_t>(k) + 2];
        if (c < 1 || c > s.natt) {
            console_and_report(Record() << "Column number " + std::to_string(c) +
                                               " in the list of columns to use lies outside 1 to " +
                                               std::to_string(s.natt));
            throw ProgramStop{2};
        }
    }
}

// At most how many values the rest of the file can hold (each takes a
// character and a separator, the last one no separator), or -1 when unknown.
long long values_left(const FreeReader& data) {
    const long long bytes = data.bytes_left();
    return bytes < 0 ? -1 : (bytes + 1) / 2;
}

// A read of `count` values from a file too short to hold them: storage for
// only as many as it can hold, and the message of the full read where it
// ends. A file that grew meanwhile is refused too.
[[noreturn]] void read_short(FreeReader& data, std::size_t count, long long room, std::string_view what) {
    std::vector<double> some(static_cast<std::size_t>(room) + 1);
    data.read_reals_counted(some, static_cast<long>(count), what);
    throw InputError(data.source() + ", line " + std::to_string(data.line_number()) +
                     ": the file grew while the data matrix was read");
}

// The storage is taken only once the file is seen to be long enough for the
// values (a file of 60 rows answered as 700000000 takes none).
void read_plain(Data& s, FreeReader& data, const Execution& ex) {
    const std::size_t count = doubles(s.nind, s.natt);
    const long long room = values_left(data);
    if (room >= 0 && static_cast<unsigned long long>(room) < count) read_short(data, count, room, "the data matrix");
    assign_filled(s.x, count, 0.0, ex);
    s.ldx = s.natt;
    data.read_reals(s.x, "the data matrix", side_by_side(ex));
}

void read_transposed(Data& s, FreeReader& data, const Execution& ex) {
    const int rows = s.nind;  // as stored in the file
    const int cols = s.natt;
    report(Record() << "The data set has been transposed.");
    const std::size_t count = doubles(rows, cols);
    const long long room = values_left(data);
    if (room >= 0 && static_cast<unsigned long long>(room) < count) read_short(data, count, room, "the data matrix");
    std::vector<double> stored;
    assign_filled(stored, count, 0.0, ex);
    assign_filled(s.x, doubles(cols, rows), 0.0, ex);
    s.ldx = rows;
    data.read_reals(stored, "the data matrix", side_by_side(ex));
    // stored row i, column j becomes x(j, i), in tiles of kTileCols x
    // kTileRows shared among the threads (a large matrix).
    constexpr int kTileCols = 16, kTileRows = 1 << 14;
    const std::int64_t tile_cols = (cols + kTileCols - 1) / kTileCols;
    const std::int64_t tiles = tile_cols * ((rows + kTileRows - 1) / kTileRows);
    const int team =
        count >= (std::size_t{1} << 20) ? task_threads(static_cast<int>(std::min<std::int64_t>(tiles, 1 << 20)), ex) : 1;
    std::atomic<std::int64_t> next{0};
    run_team(team, [&](int) {
        for (std::int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
            const int j0 = static_cast<int>(t % tile_cols) * kTileCols;
            const int i0 = static_cast<int>(t / tile_cols) * kTileRows;
            const int j1 = std::min(cols, j0 + kTileCols), i1 = std::min(rows, i0 + kTileRows);
            for (int j = j0; j < j1; ++j) {
                double* out = s.x.data() + static_cast<std::size_t>(j) * rows;
                const double* in = stored.data() + j;
                for (int i = i0; i < i1; ++i) out[i] = in[static_cast<std::size_t>(i) * cols];
            }
        }
    });
    s.sub[1] = rows;
    s.nind = cols;
    s.natt = rows;
    const Record line = Record() << "Transposed new dim= " << s.nind << s.natt;
    console(line);
    report(line);
}

void read_subset(Data& s, FreeReader& data, int nsub) {
    check_columns(s, nsub);
    const int width = std::max(nsub, 0);
    const std::size_t count = doubles(s.nind, width);
    std::vector<double> buffer(doubles(s.natt, 1));
    // Rows are added as they are read, from storage for as many as the file
    // can hold.
    const long long room = values_left(data);
    std::size_t rows = static_cast<std::size_t>(s.nind);
    if (room >= 0 && s.natt > 0) rows = std::min<std::size_t>(rows, static_cast<std::size_t>(room / s.natt) + 1);
    s.x.clear();
    s.x.reserve(std::min(count, rows * static_cast<std::size_t>(width)));
    s.ldx = width;
    std::string name;
    for (int j = 0; j < s.nind; ++j) {
        data.read_reals(buffer, observation_name(name, j + 1));
        s.x.resize(static_cast<std::size_t>(j + 1) * width);
        double* row = s.x.data() + static_cast<std::size_t>(j) * width;
        for (int k = 0; k < nsub; ++k) row[k] = buffer[static_cast<std::size_t>(s.sub[k + 2]) - 1];
    }
}

}  // namespace

SideBySide side_by_side(const Execution& ex) {
    SideBySide side;
    side.team = task_threads(1 << 20, ex);
    side.run = [](int team, const std::function<void(int)>& job) { run_team(team, job); };
    return side;
}

std::size_t storage_for(std::int64_t n, std::int64_t m, std::size_t bytes) {
    const std::size_t count = checked_size(n, m);
    if (bytes != 0 && count > (std::size_t{8} << 20) / bytes) {
        const unsigned long long limit = obtainable_bytes();
        if (limit > 0 && count > limit / bytes) throw std::bad_alloc();
    }
    return count;
}

int readx(Data& s, double itrans, FreeReader& data, const Execution& ex) {
    const int nsub = s.sub.size() > 1 ? s.sub[1] : s.natt;
    try {
        if (nsub != s.natt) {
            if (s.sub.size() < static_cast<std::size_t>(std::max(nsub, 0)) + 2)
                s.sub.resize(static_cast<std::size_t>(nsub) + 2, 0);
            read_subset(s, data, nsub);
        } else if (itrans == 0.0) {
            read_plain(s, data, ex);
        } else if (itrans == 1.0) {
            if (s.sub.size() < 2) s.sub.resize(2, 0);
            read_transposed(s, data, ex);
        }
        // Any other transpose answer reads nothing and leaves x without storage.
    } catch (const std::bad_alloc&) {
        return 1;
    }
    console(Record() << " - Read in of data sucessful");
    return 0;
}

void kstand(const Data& s, std::vector<double>& cmean, std::vector<double>& cvar, int& status) {
    status = 0;
    const int n = s.nind;
    const int p = s.natt;
    cmean.assign(static_cast<std::size_t>(p), 0.0);
    cvar.assign(static_cast<std::size_t>(p), 0.0);
    const double dn = static_cast<double>(n);
    const double dn1 = static_cast<double>(n - 1);
    // Row by row, so each column's terms are still added in the order 1..n.
    for (int i = 0; i < n; ++i) {
        const double* xi = s.row(i);
        for (int j = 0; j < p; ++j) cmean[j] += xi[j] / dn;
    }
    for (int i = 0; i < n; ++i) {
        const double* xi = s.row(i);
        for (int j = 0; j < p; ++j) {
            const double d = xi[j] - cmean[j];
            cvar[j] += d * d / dn1;
        }
    }
}

int constant_column(const Data& s) {
    for (int k = 0; k < s.natt; ++k) {
        const double first = s.X(0, k);
        int j = 1;
        while (j < s.nind && s.X(j, k) == first) ++j;
        if (j == s.nind) return k;
    }
    return -1;
}

int standardise(Data& s, std::span<const double> cmean, std::span<const double> cvar) {
    const int p = s.natt;
    for (int j = 0; j < p; ++j)
        if (!(cvar[j] > 0.0)) return j;
    std::vector<double> sd(static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j) sd[j] = std::sqrt(cvar[j]);
    for (int i = 0; i < s.nind; ++i) {
        double* xi = s.x.data() + static_cast<std::size_t>(i) * s.ldx;
        for (int j = 0; j < p; ++j) xi[j] = (xi[j] - cmean[j]) / sd[j];
    }
    return -1;
}

}  // namespace torva
