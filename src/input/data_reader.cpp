#include "input/data_reader.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/team.h"
#include "engine/thread_team.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

// Memory the system can still hand out: MemAvailable plus free swap, or, when
// /proc/meminfo cannot be read, the machine's memory and swap.
unsigned long long obtainable_bytes() {
    unsigned long long avail = 0, swap = 0;
    bool found = false;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char key[64];
        unsigned long long kb = 0;
        while (std::fscanf(f, "%63s %llu kB", key, &kb) == 2) {
            if (std::strcmp(key, "MemAvailable:") == 0) { avail = kb * 1024; found = true; }
            if (std::strcmp(key, "SwapFree:") == 0) swap = kb * 1024;
        }
        std::fclose(f);
    }
    if (found) return avail + swap;
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
}

// Room for rows x cols doubles, or std::bad_alloc.
std::size_t doubles(std::int64_t rows, std::int64_t cols) {
    return storage_for(rows, cols, sizeof(double));
}

// The team of threads, for reading long lists in pieces.
SideBySide side_by_side() {
    SideBySide side;
    side.team = task_threads(1 << 20);
    side.run = [](int team, const std::function<void(int)>& job) { run_team(team, job); };
    return side;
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

void check_columns(const State& s, int nsub) {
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

void read_plain(State& s, FreeReader& data) {
    s.x.assign(doubles(s.nind, s.natt), 0.0);
    s.ldx = s.natt;
    data.read_reals(s.x, "the data matrix", side_by_side());
}

void read_transposed(State& s, FreeReader& data) {
    const int rows = s.nind;  // as stored in the file
    const int cols = s.natt;
    report(Record() << "The data set has been transposed.");
    std::vector<double> stored(doubles(rows, cols));
    s.x.assign(doubles(cols, rows), 0.0);
    s.ldx = rows;
    data.read_reals(stored, "the data matrix", side_by_side());
    // stored row i, column j becomes x(j, i)
    for (int j = 0; j < cols; ++j) {
        double* out = s.x.data() + static_cast<std::size_t>(j) * rows;
        const double* in = stored.data() + j;
        for (int i = 0; i < rows; ++i) out[i] = in[static_cast<std::size_t>(i) * cols];
    }
    s.sub[1] = rows;
    s.nind = cols;
    s.natt = rows;
    const Record line = Record() << "Transposed new dim= " << s.nind << s.natt;
    console(line);
    report(line);
}

void read_subset(State& s, FreeReader& data, int nsub) {
    check_columns(s, nsub);
    const int width = std::max(nsub, 0);
    s.x.assign(doubles(s.nind, width), 0.0);
    s.ldx = width;
    std::vector<double> buffer(doubles(s.natt, 1));
    std::string name;
    for (int j = 0; j < s.nind; ++j) {
        data.read_reals(buffer, observation_name(name, j + 1));
        double* row = s.x.data() + static_cast<std::size_t>(j) * width;
        for (int k = 0; k < nsub; ++k) row[k] = buffer[static_cast<std::size_t>(s.sub[k + 2]) - 1];
    }
}

}  // namespace

std::size_t storage_for(std::int64_t n, std::int64_t m, std::size_t bytes) {
    const std::size_t count = checked_size(n, m);
    if (bytes != 0 && count > (std::size_t{8} << 20) / bytes) {
        const unsigned long long limit = obtainable_bytes();
        if (limit > 0 && count > limit / bytes) throw std::bad_alloc();
    }
    return count;
}

int readx(State& s, double itrans, FreeReader& data) {
    const int nsub = s.sub.size() > 1 ? s.sub[1] : s.natt;
    try {
        if (nsub != s.natt) {
            if (s.sub.size() < static_cast<std::size_t>(std::max(nsub, 0)) + 2)
                s.sub.resize(static_cast<std::size_t>(nsub) + 2, 0);
            read_subset(s, data, nsub);
        } else if (itrans == 0.0) {
            read_plain(s, data);
        } else if (itrans == 1.0) {
            if (s.sub.size() < 2) s.sub.resize(2, 0);
            read_transposed(s, data);
        }
        // Any other transpose answer reads nothing and leaves x without storage.
    } catch (const std::bad_alloc&) {
        return 1;
    }
    console(Record() << " - Read in of data sucessful");
    return 0;
}

void kstand(const State& s, std::vector<double>& cmean, std::vector<double>& cvar, int& status) {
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

int constant_column(const State& s) {
    for (int k = 0; k < s.natt; ++k) {
        const double first = s.X(0, k);
        int j = 1;
        while (j < s.nind && s.X(j, k) == first) ++j;
        if (j == s.nind) return k;
    }
    return -1;
}

int standardise(State& s, std::span<const double> cmean, std::span<const double> cvar) {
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
