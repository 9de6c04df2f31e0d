#!/usr/bin/python3
"""How far the final fit's stopping rule leaves the log-likelihood from its
limit, and what a tighter tolerance costs in passes over the data (the
iterations, and under acceleration="squarem" the extrapolations refused).

For each data set and a few (g, q), one start (the partition of k-means,
scikit-learn's KMeans with n_init=10 and random_state=0, on the raw data) is
fitted to the end several times with the same settings but the stopping rule:
the default (Aitken, tol=None, max_iter 1500), the default with
acceleration none and squarem, Aitken with tol 1e-3 .. 1e-6
(max_iter 20000), the legacy rule, and a reference run of the plain iteration with tol=1e-10
(max_iter 20000). It prints, per (data, g, q), the reference log-likelihood
and iterations and, for each rule, the gap to the reference and the
iterations; a summary of the largest gap and the iterations per rule; and the
fits the iteration limit stopped, with their smallest specific variance as a
share of its variable's variance.

    PYTHONPATH=build/python /usr/bin/python3 bench/stopping_tolerance.py [--sets iris,wine] [--floor 1e-4]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_data  # noqa: E402

import torva  # noqa: E402
from torva import _core  # noqa: E402
from torva import _validation as v  # noqa: E402

CASES = {
    "three_groups": [(1, 1), (3, 1), (3, 2), (4, 1)],
    "iris": [(2, 1), (3, 1), (3, 2), (4, 1)],
    "crabs": [(3, 1), (4, 1), (4, 2)],
    "wreath": [(14, 1)],
    "diabetes": [(2, 1), (3, 1), (4, 1)],
    "banknote": [(2, 1), (3, 2), (4, 2)],
    "wine": [(3, 1), (3, 2), (3, 4), (4, 2)],
    "breast_cancer": [(2, 2), (3, 3), (4, 3)],
    "digits": [(10, 2), (10, 4)],
}
TOLS = [1e-3, 1e-4, 1e-5, 1e-6]
REF_TOL = 1e-10
LONG = 20000


def load(name):
    if name == "three_groups":
        import pandas as pd
        X = pd.read_csv(os.path.join("examples", "three_groups.csv")).to_numpy(float)
        return {"name": name, "label": "three_groups", "X": X}
    return public_data.load(name)


def kmeans_partition(X, g):
    if g == 1:
        return [1] * X.shape[0]
    from sklearn.cluster import KMeans
    km = KMeans(n_clusters=g, n_init=10, random_state=0).fit(X)
    return [int(c) + 1 for c in km.labels_]


def fit(X, g, q, partition, d_floor, **rule):
    params = torva.MixtureOfFactorAnalyzers(g, q, d_floor=d_floor, **rule).get_params()
    spec = v.fit_spec(params, g, g)
    spec["start"] = "partition"
    spec["partition"] = partition
    t = time.perf_counter()
    f = _core.fit(X, [], spec)["fits"][0]
    f["seconds"] = time.perf_counter() - t
    return f


def min_d_share(f, X):
    var = X.var(axis=0)
    d = np.asarray(f["model"]["specific_variances"])
    keep = var > 0
    share = d[:, keep] / var[keep]
    i, k = np.unravel_index(np.argmin(share), share.shape)
    return float(share[i, k]), int(i) + 1, int(np.flatnonzero(keep)[k]) + 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default=",".join(CASES))
    ap.add_argument("--floor", type=float, default=1e-4, help="d_floor of every fit")
    ap.add_argument("--rules", help="the rules to run besides the reference, e.g. none,squarem (default: all)")
    args = ap.parse_args()
    rules = [("default", {})] + [("none", {"acceleration": "none"}), ("squarem", {"acceleration": "squarem"})] + \
        [(f"{t:g}", {"tol": t, "max_iter": LONG}) for t in TOLS] + [("legacy", {"stopping": "legacy"})]
    if args.rules:
        keep = args.rules.split(",")
        rules = [(r, kw) for r, kw in rules if r in keep]
    print(f"d_floor {args.floor:g}; reference: tol {REF_TOL:g}, max_iter {LONG}; "
          f"threads {torva._core.usable_threads(0) if hasattr(_core, 'usable_threads') else 'auto'}; "
          f"load {os.getloadavg()[0]:.1f}")
    head = "| data | g | q | ref logL | ref it | " + " | ".join(f"{r} gap / it" for r, _ in rules) + \
        " | default flags |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    worst = {r: 0.0 for r, _ in rules}
    iters = {r: [] for r, _ in rules}
    iters["ref"] = []
    limited = []
    for name in args.sets.split(","):
        ds = load(name)
        X = ds["X"]
        for g, q in CASES[name]:
            part = kmeans_partition(X, g)
            ref = fit(X, g, q, part, args.floor, tol=REF_TOL, max_iter=LONG, acceleration="none")
            iters["ref"].append(ref["passes"])
            if not ref["converged"]:
                limited.append((name, g, q, "ref", ref, min_d_share(ref, X)))
            cells = []
            dflags = ""
            for r, kw in rules:
                f = fit(X, g, q, part, args.floor, **kw)
                gap = ref["log_likelihood"] - f["log_likelihood"]
                worst[r] = max(worst[r], abs(gap))
                iters[r].append(f["passes"])
                mark = "" if f["converged"] else "*"
                cells.append(f"{gap:.2g} / {f['passes']}{mark}")
                if r == "default":
                    dflags = f["flags"]
                    if not f["converged"]:
                        limited.append((name, g, q, r, f, min_d_share(f, X)))
            refmark = "" if ref["converged"] else "*"
            print(f"| {name} | {g} | {q} | {ref['log_likelihood']:.4f} | {ref['passes']}{refmark} | "
                  + " | ".join(cells) + f" | {dflags} |", flush=True)
    print("\n(* the iteration limit ended the fit: not converged)\n")
    print("| rule | largest |gap| to the reference | median passes | total passes |")
    print("|---|---|---|---|")
    for r in list(worst) + ["ref"]:
        w = worst.get(r, 0.0)
        print(f"| {r} | {w:.3g} | {int(np.median(iters[r]))} | {sum(iters[r])} |")
    if limited:
        print("\nFits ended by the iteration limit (smallest D / variance: share, component, variable):")
        for name, g, q, r, f, (share, i, k) in limited:
            print(f"  {name} g={g} q={q} {r}: logL {f['log_likelihood']:.4f}, {f['iterations']} it, "
                  f"last step {f['trace'][-1] - f['trace'][-2]:.3g}, flags {f['flags']}; "
                  f"min D/var {share:.3g} (component {i}, variable {k})")


if __name__ == "__main__":
    main()
