#!/usr/bin/python3
"""What the floor of the specific variances (d_floor, a share of each
variable's variance) changes: for each data set, the true number of
components g and q = 1 .. 3, fitted from the defaults with d_floor in
{0, 1e-6, 1e-4, 1e-3, 1e-2}: log-likelihood, BIC, ARI against the true
classes, iterations, flags; and which (q) BIC picks at each floor.

    PYTHONPATH=build/python /usr/bin/python3 bench/d_floor.py [--sets iris,wine,digits,crabs]
"""
import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_data  # noqa: E402

import torva  # noqa: E402
from torva import _core  # noqa: E402
from torva import _validation as v  # noqa: E402

FLOORS = [0.0, 1e-6, 1e-4, 1e-3, 1e-2]
QS = {"iris": [1, 2], "wine": [1, 2, 3], "digits": [2, 4, 6], "crabs": [1, 2]}


def main():
    from sklearn.metrics import adjusted_rand_score as ari
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default="iris,wine,digits,crabs")
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    print("| data | g | q | d_floor | logL | BIC | ARI | iterations | seconds | flags |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in args.sets.split(","):
        ds = public_data.load(name)
        X, y, g = ds["X"], ds["y"], ds["classes"]
        for q in QS[name]:
            for fl in FLOORS:
                params = torva.MixtureOfFactorAnalyzers(g, q, d_floor=fl).get_params()
                spec = v.fit_spec(params, g, g)
                t = time.perf_counter()
                f = _core.fit(X, [], spec)["fits"][0]
                sec = time.perf_counter() - t
                if f["skipped"] or f["posteriors"] is None:
                    print(f"| {ds['label']} | {g} | {q} | {fl:g} | skipped | | | | {sec:.1f} | "
                          f"{f['status_text'] or 'no start accepted'} |", flush=True)
                    continue
                lab = np.argmax(f["posteriors"], axis=1)
                c = f["criteria"]
                print(f"| {ds['label']} | {g} | {q} | {fl:g} | {f['log_likelihood']:.2f} | "
                      f"{c['bic']:.2f} | {ari(y, lab):.3f} | {f['iterations']} | {sec:.1f} | "
                      f"{f['flags'] or '-'} |", flush=True)


if __name__ == "__main__":
    main()
