#!/usr/bin/python3
"""Time per EM iteration of torva and of scikit-learn on the same data.

torva: one iteration (E-step, M-step, factor-analyser step) of a normal
mixture of g = 4 factor analyzers with q = 3, measured by the torva_bench
benchmark BM_EmIteration on its generated data. scikit-learn: one iteration
of GaussianMixture with full covariance matrices and 4 components on the
same numbers, written out by torva_bench_data. Both with 1 thread and with
all cores (OMP_NUM_THREADS; scikit-learn's threads are those of its BLAS).

Needs Debian's scikit-learn on OpenBLAS (sh scripts/deps.sh peers; they are
not dependencies of torva or of its tests) and a build with the benchmarks:

    /usr/bin/python3 bench/compare_sklearn.py [--build build] [--n 100000] [--p 20]

n must be one of 10000, 100000, 1000000 and p one of 10, 20, 50 (the sizes
of BM_EmIteration).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

SIZES_N = (10000, 100000, 1000000)
SIZES_P = (10, 20, 50)
G = 4


def thread_env(threads):
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    return env


def torva_iteration_ms(build, n, p, threads_arg):
    """Real time of one EM iteration from BM_EmIteration (threads 0: every core)."""
    bench = os.path.join(build, "bench", "torva_bench")
    flt = "^BM_EmIteration/n:%d/p:%d/threads:%d/" % (n, p, threads_arg)
    out = subprocess.run([bench, "--benchmark_filter=" + flt, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs:
        sys.exit("compare_sklearn: no result for " + flt)
    b = runs[0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def sklearn_worker(path, iterations):
    """Run inside a child process with the thread variables already set."""
    import warnings
    import numpy as np
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture

    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    x = np.loadtxt(path)
    gm = GaussianMixture(n_components=G, covariance_type="full", max_iter=1, tol=0.0,
                         init_params="random_from_data", random_state=0)
    gm.fit(x)  # the start and a first iteration, not timed
    gm.set_params(warm_start=True, max_iter=iterations)
    t0 = time.perf_counter()
    gm.fit(x)
    elapsed = time.perf_counter() - t0
    print(json.dumps({"ms": elapsed / gm.n_iter_ * 1e3, "iterations": int(gm.n_iter_)}))


def sklearn_iteration_ms(path, iterations, threads):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--sklearn-worker", path,
                          "--iterations", str(iterations)],
                         check=True, capture_output=True, text=True, env=thread_env(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])["ms"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", help="build directory (default: build)")
    ap.add_argument("--n", type=int, default=100000, choices=SIZES_N)
    ap.add_argument("--p", type=int, default=20, choices=SIZES_P)
    ap.add_argument("--iterations", type=int, default=10,
                    help="scikit-learn iterations to time (default: 10)")
    ap.add_argument("--sklearn-worker", metavar="DATA", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.sklearn_worker:
        sklearn_worker(args.sklearn_worker, args.iterations)
        return

    cores = os.cpu_count() or 1
    data_tool = os.path.join(args.build, "bench", "torva_bench_data")
    with tempfile.TemporaryDirectory(prefix="torva_compare_") as tmp:
        path = os.path.join(tmp, "data.txt")
        subprocess.run([data_tool, str(args.n), str(args.p), path], check=True)
        rows = []
        for threads_arg, threads in ((1, 1), (0, cores)):
            torva_ms = torva_iteration_ms(args.build, args.n, args.p, threads_arg)
            sk_ms = sklearn_iteration_ms(path, args.iterations, threads)
            rows.append((threads, torva_ms, sk_ms))

    print("Time per EM iteration, n = %d, p = %d, g = %d (torva: q = 3 factors;"
          " scikit-learn: full covariance)" % (args.n, args.p, G))
    print("%8s  %12s  %14s  %8s" % ("threads", "torva (ms)", "sklearn (ms)", "ratio"))
    for threads, torva_ms, sk_ms in rows:
        print("%8d  %12.2f  %14.2f  %7.1fx" % (threads, torva_ms, sk_ms, sk_ms / torva_ms))


if __name__ == "__main__":
    main()
