// The data matrix from the data file in its plain, transposed or column-subset
// layout, and the column moments used to standardise it.
// readx returns 0, or 1 when the storage for x cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

// Reads nind x natt values (as typed) from `data` into x. itrans 1 transposes
// (nind and natt swapped, sub[1] set to the new natt); sub[1] != natt picks the
// columns sub[2..] of each observation. A column number outside
// 1..natt stops the run (message, ProgramStop{2}); unreadable input throws InputError.
// Long lists are read, and a large matrix transposed, on the threads ex allows.
int readx(Data& s, double itrans, FreeReader& data, const Execution& ex = {});

// The team of threads, under ex, for reading long lists from the data file in pieces.
SideBySide side_by_side(const Execution& ex);

// n x m elements of `bytes` each, as a count, or std::bad_alloc when that is
// more than the run can still take (memory available and free swap, and
// what the memory cgroup's limit leaves; see memory_limit.h). With
// overcommitted memory an allocation beyond it may succeed and the first
// touch of its pages end the process; asking first gives the storage message
// instead. Requests of up to 8 MiB are not checked.
std::size_t storage_for(std::int64_t n, std::int64_t m, std::size_t bytes);

// Column means (divisor n) and variances (divisor n - 1) of x; status is 0.
void kstand(const Data& s, std::vector<double>& cmean, std::vector<double>& cvar, int& status);

// First column (0-based) whose values are all equal, or -1. Its sample
// variance is zero in exact arithmetic, though the rounded mean can leave a
// tiny positive value that would blow the column up when it is scaled.
int constant_column(const Data& s);

// x(i, j) = (x(i, j) - cmean(j)) / sqrt(cvar(j)). Returns the 0-based index of
// the first column whose variance is not positive (nothing changed), or -1.
int standardise(Data& s, std::span<const double> cmean, std::span<const double> cvar);

}  // namespace torva
