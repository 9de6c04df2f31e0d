// torva_bench_data N P FILE: writes the data matrix that the EM benchmarks
// generate for n = N, p = P (g = 4, q = 3) to FILE, one observation per
// line with 17 significant digits, so that another program can be timed on
// exactly the same numbers (bench/compare_sklearn.py).
#include <cstdio>
#include <cstdlib>

#include "bench_problem.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: torva_bench_data N P FILE\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int p = std::atoi(argv[2]);
    if (n < 1 || p < 1) {
        std::fprintf(stderr, "torva_bench_data: N and P must be positive\n");
        return 2;
    }
    torva::State s;
    torva::bench::make_data(s, n, p, 4, 3);
    if (!torva::bench::write_data(s, argv[3], true)) {
        std::fprintf(stderr, "torva_bench_data: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
