"""Peak memory of the Python fit at large n: loads an .npy into memory (not
mapped), reports the resident size with the array loaded, fits, and reports
the process's peak (VmHWM) and the fit.

    PYTHONPATH=build/python /usr/bin/python3 bench/large_n_python.py DATA.npy \
        [--g 4] [--q 3] [--random-starts 0] [--kmeans-starts 2] [--seed 1] [--jobs N] \
        [--max-iter 1500] [--acceleration none|squarem]
"""
import argparse
import time

import numpy as np

import torva


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


ap = argparse.ArgumentParser()
ap.add_argument("data")
ap.add_argument("--g", type=int, default=4)
ap.add_argument("--q", type=int, default=3)
ap.add_argument("--random-starts", type=int, default=0)
ap.add_argument("--kmeans-starts", type=int, default=2)
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--jobs", type=int, default=None)
ap.add_argument("--max-iter", type=int, default=1500)
ap.add_argument("--acceleration", default=None, help="the estimator's acceleration (default: its own)")
a = ap.parse_args()
X = np.load(a.data)  # read whole into memory
n, p = X.shape
print(f"data {n} x {p}: {X.nbytes / 1e9:.3f} GB; RSS with the array loaded {status('VmRSS') / 1e9:.3f} GB"
      f" (peak so far {status('VmHWM') / 1e9:.3f} GB)")
m = torva.MixtureOfFactorAnalyzers(n_components=a.g, n_factors=a.q, n_random_starts=a.random_starts,
                                   n_kmeans_starts=a.kmeans_starts, random_state=a.seed, n_jobs=a.jobs,
                                   max_iter=a.max_iter,
                                   **({"acceleration": a.acceleration} if a.acceleration else {}))
t = time.perf_counter()
m.fit(X)
t = time.perf_counter() - t
ng = n * a.g * 8  # the result holds the n x g posteriors (no t-weights for normal components)
print(f"fit {t:.1f} s, {m.n_iter_} iterations, {m.n_passes_} passes, converged {m.converged_}, log-likelihood {m.log_likelihood_:.10e},"
      f" flags '{m.flags_}', path {m.path_}")
print(f"RSS after the fit {status('VmRSS') / 1e9:.3f} GB; peak (VmHWM) {status('VmHWM') / 1e9:.3f} GB")
print(f"target: data {X.nbytes / 1e9:.3f} GB + n x g posteriors {ng / 1e9:.3f} GB"
      f" + 15% = {(X.nbytes + ng) * 1.15 / 1e9:.3f} GB")
