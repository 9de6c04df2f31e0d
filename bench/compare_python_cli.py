#!/usr/bin/python3
"""Time and peak memory of one fit from Python beside the same `torva fit` run.

Generates n observations of p variables in four groups (numpy, seed 0),
writes them as a CSV, and runs, one after the other RUNS times: `torva fit`
on the CSV (reading and writing included) and a Python process that loads
the same values and fits MixtureOfFactorAnalyzers with the same settings
(the time of `fit` alone is printed beside the process's), each under
/usr/bin/time for the peak resident memory. Both must give the same
log-likelihood. Also the peak of a Python process that only loads the data,
and of fits from Fortran-ordered and strided copies of the data.

    /usr/bin/python3 bench/compare_python_cli.py [--build build] [--n 100000] [--p 10] [--runs 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

FIT = """
import sys, time, numpy as np, torva
X = np.load(sys.argv[1])
if sys.argv[2] == "F": X = np.asfortranarray(X)
if sys.argv[2] == "strided": X = np.repeat(X, 2, axis=1)[:, ::2]
if sys.argv[2] == "load": sys.exit(0)
t = time.perf_counter()
e = torva.MixtureOfFactorAnalyzers(4, n_factors=3, n_random_starts=2, n_kmeans_starts=2,
                                   random_state=(1, 2, 3), n_jobs=1).fit(X)
print(f"{time.perf_counter() - t:.2f} {e.log_likelihood_!r}")
"""


def timed(cmd, env):
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", *cmd], capture_output=True, text=True,
                       env=env, check=True)
    seconds, kib = r.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib), r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--p", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    import numpy as np
    env = dict(os.environ, PYTHONPATH=os.path.join(a.build, "python"))
    with tempfile.TemporaryDirectory() as d:
        rng = np.random.RandomState(0)
        X = rng.randn(4, a.p)[rng.randint(0, 4, a.n)] * 3 + rng.randn(a.n, a.p)
        csv = os.path.join(d, "data.csv")
        np.savetxt(csv, X, delimiter=",", fmt="%.6f", comments="",
                   header=",".join(f"v{i}" for i in range(a.p)))
        npy = os.path.join(d, "data.npy")
        np.save(npy, np.loadtxt(csv, delimiter=",", skiprows=1))
        script = os.path.join(d, "fit.py")
        with open(script, "w") as f:
            f.write(FIT)
        out = os.path.join(d, "out")
        print(f"n = {a.n}, p = {a.p}, g = 4, q = 3, 2 + 2 starts, one thread; load {os.getloadavg()[0]:.1f}")
        for run in range(1, a.runs + 1):
            cli_s, cli_kib, _ = timed([os.path.join(a.build, "torva"), "fit", csv, "--groups", "4",
                                       "--factors", "3", "--random-starts", "2", "--kmeans-starts",
                                       "2", "--seed", "1,2,3", "--threads", "1", "--quiet", "--out",
                                       out], env)
            with open(os.path.join(out, "results.json")) as f:
                cli_ll = json.load(f)["fits"][0]["log_likelihood"]
            py_s, py_kib, text = timed([sys.executable, script, npy, "C"], env)
            fit_s, py_ll = text.split()
            same = "same" if float(py_ll) == cli_ll else "DIFFERENT"
            print(f"run {run}: torva fit {cli_s:.2f} s {cli_kib} KiB | python process {py_s:.2f} s, "
                  f"fit {fit_s} s, {py_kib} KiB | log-likelihood {same}")
        for layout in ("load", "F", "strided"):
            s, kib, _ = timed([sys.executable, script, npy, layout], env)
            print(f"python {layout}: {kib} KiB")


if __name__ == "__main__":
    main()
