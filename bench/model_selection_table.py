#!/usr/bin/python3
"""The judging table: on public data sets with known classes, the model
torva's defaults choose by BIC and its adjusted Rand index (ARI) against the
true classes, beside mclust's Mclust(x) choice and its ARI.

torva: torva.select over g = 1..G, q = 1..Q (a range stops at p - 1) and
the normal families unrestricted with a D per component, unrestricted with
a common D, and equal matrices, with the defaults (the Python interface's,
the same as the command line's), the fit with the smallest BIC among the
fits that are not degenerate chosen, as the library's choose_fit does. mclust: Mclust(x, G = 1:G) through Rscript
(G = 1:9 is Mclust(x)'s own default). wreath has no labels: its ARI is
against mclust's classification (marked). Peers are run as programs only.

    PYTHONPATH=build/python /usr/bin/python3 bench/model_selection_table.py [--sets iris,wine] [--out FILE]

writes the markdown table (and the worst cases seen) to standard output and,
with --out, to FILE. Mclust's results are kept in build/bench_data (or
$TORVA_BENCH_DATA) and read back on later runs (--rerun-mclust runs it
again); its time is that of the run that made them.
"""
import argparse
import datetime
import os
import platform
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_data  # noqa: E402

import torva  # noqa: E402
from torva import _core  # noqa: E402
from torva import _validation as v  # noqa: E402

# data set: (largest g, largest q asked)
SETS = {
    "iris": (9, 3),
    "crabs": (9, 3),
    "wreath": (20, 1),
    "digits": (12, 3),
    "wine": (9, 4),
    "diabetes": (9, 2),
    "banknote": (9, 3),
}
# Asked for by --sets only: Mclust(x) ran for more than 30 minutes on it on the
# shared machine (569 x 30).
EXTRA = {"breast_cancer": (9, 4)}

_R_MCLUST = r"""
suppressMessages(library(mclust))
a <- commandArgs(trailingOnly = TRUE)
x <- as.matrix(read.csv(a[1]))
t0 <- proc.time()[["elapsed"]]
m <- Mclust(x, G = 1:as.integer(a[2]), verbose = FALSE)
el <- proc.time()[["elapsed"]] - t0
cat(sprintf("MODEL %s %d %.6f %.6f %.2f\n", m$modelName, m$G, m$bic, m$loglik, el))
write.csv(data.frame(class = m$classification), a[3], row.names = FALSE)
"""


FAMILIES = dict(distribution=["normal"], covariance=["unrestricted", "equal"], common_d=[False, True])


def run_torva(X, g_max, q_max, **settings):
    """torva.select over g 1..g_max, q 1..q_max (the library stops a range at
    p - 1) and the families above, chosen by BIC past degenerate fits; the
    table, the chosen estimator, and the choice over every fit."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table, best = torva.select(X, n_components=range(1, g_max + 1), n_factors=range(1, q_max + 1),
                                   **FAMILIES, **settings)
    # The choice over every fit, degenerate ones included (the table's smallest BIC).
    fitted = table[~table.bic.isna()]
    any_best = fitted.loc[fitted.bic.idxmin()] if len(fitted) else None
    return table, best, any_best


def run_mclust(ds, g_max, folder, rerun):
    """Mclust's choice; kept in folder (its classes and its MODEL line) and
    read back on later runs unless rerun (Mclust takes minutes on the larger
    sets)."""
    data = os.path.join(folder, f"{ds['name']}.x.csv")
    out = os.path.join(folder, f"{ds['name']}.mclust{g_max}.csv")
    summary = out + ".txt"
    if rerun or not (os.path.exists(out) and os.path.exists(summary)):
        public_data.save_csv(ds, data)
        r = subprocess.run(["Rscript", "-e", _R_MCLUST, data, str(g_max), out],
                           capture_output=True, text=True, check=True)
        with open(summary, "w") as fh:
            fh.write(r.stdout)
    with open(summary) as fh:
        text = fh.read()
    line = [ln for ln in text.splitlines() if ln.startswith("MODEL")][0].split()
    labels = np.loadtxt(out, skiprows=1, delimiter=",").astype(int)
    return {"model": line[1], "G": int(line[2]), "bic": float(line[3]), "loglik": float(line[4]),
            "seconds": float(line[5]), "labels": labels}


def best_family(est):
    """The family name of the table for the chosen estimator's settings."""
    p = est.get_params()
    if p["covariance"] == "equal":
        return f"{p['distribution']} equal"
    return f"{p['distribution']} unrestricted {'common-d' if p['common_d'] else 'separate-d'}"


def main():
    from sklearn.metrics import adjusted_rand_score as ari
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default=",".join(SETS))
    ap.add_argument("--out", default=None, help="also write the markdown here")
    ap.add_argument("--no-mclust", action="store_true")
    ap.add_argument("--rerun-mclust", action="store_true",
                    help="run Mclust again even when its result is kept in the cache folder")
    ap.add_argument("--max-iter", type=int, default=None, help="torva's max_iter (default: its own)")
    ap.add_argument("--tol", type=float, default=None, help="torva's tol (default: its own)")
    args = ap.parse_args()
    folder = public_data.CACHE
    os.makedirs(folder, exist_ok=True)
    lines, notes = [], []
    lines.append("| data set | n | p | true classes | torva: family, g, q (range) | flags | ARI "
                 "| Mclust(x): model, G | ARI |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    t_all = time.perf_counter()
    for name in args.sets.split(","):
        ds = public_data.load(name)
        X, y = ds["X"], ds["y"]
        g_max, q_max = SETS.get(name) or EXTRA[name]
        t = time.perf_counter()
        settings = {k: val for k, val in (("max_iter", args.max_iter), ("tol", args.tol))
                    if val is not None}
        table, best, any_best = run_torva(X, g_max, q_max, **settings)
        t_torva = time.perf_counter() - t
        mc = None if args.no_mclust else run_mclust(ds, g_max, folder, args.rerun_mclust)
        ref = y if y is not None else (mc["labels"] if mc else None)
        mark = "" if y is not None else " (vs mclust)"
        row = table[(table.n_components == best.n_components) & (table.n_factors == best.n_factors) &
                    (table.family == best_family(best))].iloc[0]
        a_t = f"{ari(ref, best.labels_):.2f}{mark}" if ref is not None else "-"
        q_top = int(table.n_factors.max())
        ranges = f"g 1..{g_max}, q 1..{q_top}"
        if mc:
            a_m = f"{ari(y, mc['labels']):.2f}" if y is not None else "-"
            mcs = f"{mc['model']}, {mc['G']}"
        else:
            a_m, mcs = "-", "not run"
        lines.append(f"| {ds['label']} | {X.shape[0]} | {X.shape[1]} | {ds['classes']} | "
                     f"{row.family}, {best.n_components}, {best.n_factors} ({ranges}) | {row['flags'] or '-'} | "
                     f"{a_t} | {mcs} | {a_m} |")
        fitted = table[~table.log_likelihood.isna()]
        nc = fitted[~fitted.converged.astype(bool)]
        dg = table[table.degenerate]
        note = (f"- {ds['label']}: {len(table)} fits in {t_torva:.1f} s"
                + (f" (Mclust {mc['seconds']:.1f} s, BIC {mc['bic']:.1f} in mclust's sign, "
                   f"logL {mc['loglik']:.2f})" if mc else "")
                + f"; chosen logL {best.log_likelihood_:.2f}, BIC {row.bic:.2f}, {best.n_iter_} iterations; "
                f"{len(nc)} fits ended by the iteration limit, {len(dg)} degenerate, "
                f"{int(table.log_likelihood.isna().sum())} skipped")
        if any_best is not None and bool(any_best.degenerate):
            note += (f"; over every fit BIC would take the degenerate {any_best.family}, "
                     f"g = {any_best.n_components}, q = {any_best.n_factors} ({any_best['flags']})")
        notes.append(note)
        print(lines[-1], flush=True)
    total = time.perf_counter() - t_all
    cmd = "PYTHONPATH=build/python /usr/bin/python3 bench/model_selection_table.py" + \
        (f" --sets {args.sets}" if args.sets != ",".join(SETS) else "") + \
        (f" --max-iter {args.max_iter}" if args.max_iter else "") + \
        (f" --tol {args.tol:g}" if args.tol else "")
    head = [f"Produced by `{cmd}` on {datetime.date.today().isoformat()} "
            f"({platform.machine()}, {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f} "
            f"at the end; {total:.0f} s in all).", ""]
    text = "\n".join(head + lines + ["", "Per data set:", ""] + notes) + "\n"
    print()
    print("\n".join(notes))
    if args.out:
        with open(args.out, "w") as fh:
            fh.write(text)


if __name__ == "__main__":
    main()
