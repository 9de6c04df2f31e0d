#!/usr/bin/python3
"""Whole fits of the two paths from the defaults (the start search, each
path's own factor steps and acceleration), on data simulated from a mixture
of factor analyzers, for the automatic choice of path: the low-rank path is
taken once p exceeds 25 + 4 q (src/library/lowrank_path.cpp).

    PYTHONPATH=build/python /usr/bin/python3 bench/path_crossover.py [--n 4000] [--g 4] [--q 3] \
        [--p 10,20,30,40,80] [--threads 1]

Prints, per p and path, the time of fit(), the iterations, the
log-likelihood and whether the fit converged.
"""
import argparse
import os
import time

import numpy as np

import torva


def simulate(rng, n, p, g, q):
    mus = rng.normal(0.0, 2.0, (g, p))
    loadings = rng.normal(0.0, 1.0, (g, p, q))
    d = rng.uniform(0.5, 1.5, (g, p))
    z = rng.integers(0, g, n)
    return np.stack([mus[k] + loadings[k] @ rng.normal(size=q) + np.sqrt(d[k]) * rng.normal(size=p) for k in z])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=4000)
    ap.add_argument("--g", type=int, default=4)
    ap.add_argument("--q", type=int, default=3)
    ap.add_argument("--p", default="10,20,30,40,80")
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args()
    rng = np.random.default_rng(1)
    print(f"load {os.getloadavg()[0]:.1f}; n {a.n}, g {a.g}, q {a.q}, threads {a.threads}")
    for p in (int(v) for v in a.p.split(",")):
        x = simulate(rng, a.n, p, a.g, a.q)
        for path in ("dense", "low-rank"):
            m = torva.MixtureOfFactorAnalyzers(n_components=a.g, n_factors=a.q, random_state=1,
                                               n_jobs=a.threads, path=path)
            t = time.perf_counter()
            m.fit(x)
            t = time.perf_counter() - t
            print(f"p {p:5d} {path:8s} {t:8.2f} s {m.n_iter_:5d} iterations "
                  f"log-likelihood {m.log_likelihood_:.4f} converged {m.converged_}", flush=True)


if __name__ == "__main__":
    main()
