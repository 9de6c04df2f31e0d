#!/usr/bin/python3
"""The judging table: on public data sets with known classes, the model
torva's defaults choose by BIC and its adjusted Rand index (ARI) against the
true classes, beside mclust's Mclust(x) choice and its ARI.

torva: for every q of 1..Q (a range stopped at the first q whose count of
free parameters reaches the full covariance's p(p+1)/2), g = 1..G fitted as
one range with the defaults (the Python interface's, the same as the command
line's: automatic starts, Aitken stopping with tol 1e-5, max_iter 1500,
d_floor 1e-4), the fit with the smallest BIC among the fits that are not
degenerate (likelihood_fell, small_component, overparameterised) chosen, as
the library's choose_fit does. mclust: Mclust(x, G = 1:G) through Rscript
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


def saturating_factors(p):
    """The smallest q whose count pq + p - q(q-1)/2 reaches p(p+1)/2 (the library's)."""
    full = p * (p + 1) // 2
    for q in range(1, p):
        if p * q + p - q * (q - 1) // 2 >= full:
            return q
    return max(p, 1)


DEGENERATE = ("likelihood_fell", "small_component", "overparameterised")


def degenerate(flags):
    return any(f in flags.split(",") for f in DEGENERATE if flags)


def run_torva(X, g_max, q_max, **settings):
    q_top = min(q_max, saturating_factors(X.shape[1]))
    base = torva.MixtureOfFactorAnalyzers(**settings).get_params()
    rows = []
    for q in range(1, q_top + 1):
        spec = v.fit_spec(dict(base, n_factors=q), 1, g_max)
        for f in _core.fit(X, [], spec)["fits"]:
            c = f["criteria"] or {}
            labels = None if f["posteriors"] is None else np.argmax(f["posteriors"], axis=1)
            rows.append({"g": f["g"], "q": q, "logL": f["log_likelihood"],
                         "bic": c.get("bic", np.nan), "k": c.get("free_parameters"),
                         "flags": f["flags"], "converged": f["converged"],
                         "iterations": f["iterations"], "skipped": f["skipped"],
                         "status": f["status"], "labels": labels})
    return rows, q_top


def choose(rows, allow_degenerate):
    best = None
    for i, r in enumerate(rows):
        if r["skipped"] or not np.isfinite(r["bic"]):
            continue
        if not allow_degenerate and degenerate(r["flags"]):
            continue
        if best is None or r["bic"] < rows[best]["bic"]:
            best = i
    return best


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
        rows, q_top = run_torva(X, g_max, q_max, **settings)
        t_torva = time.perf_counter() - t
        b = choose(rows, False)
        b_any = choose(rows, True)
        mc = None if args.no_mclust else run_mclust(ds, g_max, folder, args.rerun_mclust)
        ref = y if y is not None else (mc["labels"] if mc else None)
        mark = "" if y is not None else " (vs mclust)"
        cb = rows[b]
        a_t = f"{ari(ref, cb['labels']):.2f}{mark}" if ref is not None else "-"
        fam = "normal unrestricted"
        ranges = f"g 1..{g_max}, q 1..{q_top}"
        if mc:
            a_m = f"{ari(y, mc['labels']):.2f}" if y is not None else "-"
            mcs = f"{mc['model']}, {mc['G']}"
        else:
            a_m, mcs = "-", "not run"
        lines.append(f"| {ds['label']} | {X.shape[0]} | {X.shape[1]} | {ds['classes']} | "
                     f"{fam}, {cb['g']}, {cb['q']} ({ranges}) | {cb['flags'] or '-'} | {a_t} | "
                     f"{mcs} | {a_m} |")
        nc = [r for r in rows if not r["skipped"] and not r["converged"]]
        dg = [r for r in rows if degenerate(r["flags"])]
        sk = [r for r in rows if r["skipped"]]
        note = (f"- {ds['label']}: {len(rows)} fits in {t_torva:.1f} s"
                + (f" (Mclust {mc['seconds']:.1f} s, BIC {mc['bic']:.1f} in mclust's sign, "
                   f"logL {mc['loglik']:.2f})" if mc else "")
                + f"; chosen logL {cb['logL']:.2f}, BIC {cb['bic']:.2f}, {cb['iterations']} iterations; "
                f"{len(nc)} fits ended by the iteration limit, {len(dg)} degenerate, {len(sk)} skipped")
        if b_any != b:
            r = rows[b_any]
            a_any = f"{ari(ref, r['labels']):.2f}" if ref is not None and r["labels"] is not None else "-"
            note += (f"; over every fit BIC would take the degenerate g = {r['g']}, q = {r['q']} "
                     f"(BIC {r['bic']:.2f}, {r['flags']}, ARI {a_any})")
        if dg:
            note += "; degenerate: " + ", ".join(f"({r['g']},{r['q']}) {r['flags']}" for r in dg[:8]) \
                + (" ..." if len(dg) > 8 else "")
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
