// The values of the reading benchmarks (bench_reader.cpp, bench_table.cpp):
// kRows x kCols numbers from a fixed linear congruential stream, row by row,
// so the data file and the two tables hold the same numbers.
#pragma once

namespace torva::bench {

constexpr int kRows = 1000000;
constexpr int kCols = 10;

// Calls put(v, last) for every value in order, last set on a row's final value.
template <class Put>
void for_each_value(Put&& put) {
    unsigned state = 12345u;
    for (int j = 0; j < kRows; ++j) {
        for (int k = 0; k < kCols; ++k) {
            state = state * 1103515245u + 12345u;
            put(static_cast<double>(state >> 8) / 65536.0 - 128.0, k + 1 == kCols);
        }
    }
}

}  // namespace torva::bench
