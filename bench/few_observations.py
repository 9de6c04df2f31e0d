#!/usr/bin/python3
"""Fewer observations than variables: 40 observations of 5,000 variables in
two groups (--groups G: 20 G observations in G groups), simulated from known loadings B (N(0, 1/2) entries, q = 2),
specific variances D (uniform on [0.5, 1]) and means (+-0.3 on every
variable, independently per group), 20 observations a group.

Fits it with `torva fit` from the defaults (--groups 2 --factors 2, one
thread: the low-rank path; "best_start" is the kind, index and short-fit
log-likelihood of the search's winning start), with the dense path forced
(--path dense), each under an address-space limit (--memory-gb, default 4:
the shared machine's share), and
with scikit-learn's GaussianMixture(covariance_type="full") at the
reg_covar values given, on at most --sk-threads threads; prints the time,
log-likelihood and adjusted Rand index of each against the groups as JSON.

    PYTHONPATH=build/python /usr/bin/python3 bench/few_observations.py \\
        [--build build] [--seed 21] [--groups 2] [--threads 1] [--dense-timeout 120] [--memory-gb 4] [--sk-threads 6] \
        [--reg-covar 1e-6 1e-3 1e-1 1] [--skip-sklearn] [--correlation-start] [--true-start] [--skip-dense]

--correlation-start also fits from the partition that spectral clustering
(scikit-learn's, on the squared absolute correlations between the
observations' standardised rows) gives: each group has loadings of its own,
so observations of a group are correlated through their factors, where
k-means on the standardised variables splits along the factors. The
search's own correlation start (the low-rank path with n < p) does the
same with our routines; this is the independent peer. --true-start also
fits from the true partition (the simulated groups).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def simulate(n=40, p=5000, q=2, g=2, separation=0.3, seed=21):
    rng = np.random.default_rng(seed)
    mu = np.where(rng.random((g, p)) < 0.5, separation, -separation)
    b = rng.standard_normal((g, p, q)) * np.sqrt(0.5)
    d = 0.5 + 0.5 * rng.random((g, p))
    labels = np.arange(n) % g
    x = np.empty((n, p))
    for j in range(n):
        i = labels[j]
        x[j] = mu[i] + b[i] @ rng.standard_normal(q) + np.sqrt(d[i]) * rng.standard_normal(p)
    return x, labels


def torva_run(build, data, out, extra, timeout, memory_gb=0.0, groups=2):
    def limit():
        if memory_gb > 0:
            import resource
            cap = int(memory_gb * 1e9)
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    cmd = [os.path.join(build, "torva"), "fit", data, "--groups", str(groups), "--factors", "2", "--seed", "1",
           "--quiet", "--choose-degenerate", "--out", out] + extra
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return {"command": " ".join(cmd), "stopped_after_seconds": timeout}, None
    seconds = time.perf_counter() - t0
    res = {"command": " ".join(cmd), "exit_code": proc.returncode, "seconds": seconds,
           "stderr": proc.stderr.strip()[-600:]}
    path = os.path.join(out, "results.json")
    if proc.returncode != 0 or not os.path.exists(path):
        return res, None
    with open(path) as f:
        fit = json.load(f)["fits"][0]
    for k in ("path", "status", "status_text", "iterations", "log_likelihood", "bic"):
        res[k] = fit.get(k)
    # The search's best start: the highest accepted short fit, the first among equals.
    best = None
    for s in fit.get("starts", []):
        if s["accepted"] and (best is None or s["log_likelihood"] > best["log_likelihood"]):
            best = s
    if best is not None:
        res["best_start"] = {k: best[k] for k in ("kind", "index", "log_likelihood")}
    labels = np.loadtxt(os.path.join(out, "assignments.csv"), delimiter=",", skiprows=1, usecols=1, dtype=np.int64)
    return res, labels


def correlation_partition(x, groups=2):
    """Labels 1..groups from spectral clustering of |corr|^2 between the rows."""
    from sklearn.cluster import SpectralClustering
    z = (x - x.mean(0)) / x.std(0, ddof=1)
    a = np.abs(np.corrcoef(z))
    np.fill_diagonal(a, 0.0)
    return SpectralClustering(groups, affinity="precomputed", random_state=0).fit_predict(a ** 2) + 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seed", type=int, default=21, help="the simulation's seed (numpy's default_rng)")
    ap.add_argument("--groups", type=int, default=2, help="groups of 20 observations each (and the fits' g)")
    ap.add_argument("--dense-timeout", type=float, default=120.0)
    ap.add_argument("--memory-gb", type=float, default=4.0,
                    help="address-space limit of each torva run (the shared machine's share)")
    ap.add_argument("--sk-threads", type=int, default=6)
    ap.add_argument("--reg-covar", type=float, nargs="*", default=[1e-6, 1e-3, 1e-1, 1.0])
    ap.add_argument("--sk-max-iter", type=int, default=100)
    ap.add_argument("--skip-sklearn", action="store_true")
    ap.add_argument("--skip-dense", action="store_true")
    ap.add_argument("--correlation-start", action="store_true")
    ap.add_argument("--true-start", action="store_true")
    args = ap.parse_args()
    from sklearn.metrics import adjusted_rand_score

    work = tempfile.mkdtemp(prefix="fewobs-")
    x, y = simulate(n=20 * args.groups, g=args.groups, seed=args.seed)
    data = os.path.join(work, "data.npy")
    np.save(data, x)
    report = {"n": x.shape[0], "p": x.shape[1],
              "uptime": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()}
    runs = [("torva", ["--threads", str(args.threads)], 600.0)]
    if not args.skip_dense:
        runs.append(("torva_dense", ["--threads", str(args.threads), "--path", "dense"], args.dense_timeout))
    if args.correlation_start:
        start = os.path.join(work, "correlation_partition.txt")
        labels = correlation_partition(x, args.groups)
        np.savetxt(start, labels, fmt="%d")
        report["correlation_partition_ari"] = float(adjusted_rand_score(y, labels))
        runs.append(("torva_from_correlation", ["--threads", str(args.threads), "--start", "partition", start],
                     600.0))
    if args.true_start:
        start = os.path.join(work, "true_partition.txt")
        np.savetxt(start, y + 1, fmt="%d")
        runs.append(("torva_from_truth", ["--threads", str(args.threads), "--start", "partition", start], 600.0))
    for name, extra, timeout in runs:
        res, labels = torva_run(args.build, data, os.path.join(work, name), extra, timeout, args.memory_gb,
                                args.groups)
        if labels is not None:
            res["ari"] = float(adjusted_rand_score(y, labels))
        report[name] = res
        print(json.dumps({name: res}, indent=1), flush=True)
    if not args.skip_sklearn:
        import warnings
        from sklearn.mixture import GaussianMixture
        from threadpoolctl import threadpool_limits
        warnings.filterwarnings("ignore")
        runs = []
        for reg in args.reg_covar:
            gm = GaussianMixture(n_components=args.groups, covariance_type="full", n_init=1, init_params="kmeans",
                                 max_iter=args.sk_max_iter, reg_covar=reg, random_state=0)
            t0 = time.perf_counter()
            try:
                with threadpool_limits(limits=args.sk_threads):
                    gm.fit(x)
                    run = {"reg_covar": reg, "seconds": time.perf_counter() - t0,
                           "iterations": int(gm.n_iter_), "converged": bool(gm.converged_),
                           "log_likelihood": float(gm.score(x) * x.shape[0]),
                           "ari": float(adjusted_rand_score(y, gm.predict(x)))}
            except Exception as e:  # noqa: BLE001 - the peer's refusal is the result
                run = {"reg_covar": reg, "seconds": time.perf_counter() - t0,
                       "error": (type(e).__name__ + ": " + str(e))[:300]}
            runs.append(run)
            print(json.dumps(run), flush=True)
        report["sklearn"] = {"threads": args.sk_threads, "runs": runs}
    report["uptime_after"] = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(json.dumps({k: report[k] for k in ("n", "p", "uptime", "uptime_after", "correlation_partition_ari")
                      if k in report}))


if __name__ == "__main__":
    main()
