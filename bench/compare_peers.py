#!/usr/bin/python3
"""Whole jobs of torva, scikit-learn and R's mclust on the same data.

Each job is timed as a user runs it, on the generated data of the EM
benchmarks (torva_bench_data: g = 4 groups), with the default threads of
each program and with one (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS = 1):

  one-g    n = 1e4, p = 10, g = 4: torva analysis 1 (q = 2, 10 random and
           10 k-means starts); scikit-learn GaussianMixture(4, 'full',
           n_init = 20); mclust Mclust(x, G = 4, modelNames = "VVV")
  range    g = 1..6 at n = 2000, p = 10 (and at n = 1e5 with --large):
           torva analysis 2 (q = 2, the same starts); scikit-learn
           GaussianMixture for each g with n_init = 20; Mclust(x, G = 1:6,
           modelNames = "VVV")
  boot     19 replications, n = 1000, p = 6: torva analysis 3 (g = 2 against
           3, q = 1, 5 random and 5 k-means starts); mclust
           mclustBootstrapLRT(x, modelName = "VVV", nboot = 19, maxG = 2);
           scikit-learn: the same job written out (g = 2 fitted, 19 samples
           drawn from it, g = 2 and 3 fitted to each, n_init = 10)

torva's time is the whole run of the program (reading, fitting, writing the
report); the peers' the time of their fitting calls alone, inside the
interpreter, after the data are read. A peer that is not installed is
skipped (sh scripts/deps.sh peers installs both from Debian).

    /usr/bin/python3 bench/compare_peers.py [--build build] [--large]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def thread_env(threads):
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        if threads is None:
            env.pop(name, None)
        else:
            env[name] = str(threads)
    return env


def answers(job, n, p):
    head = "%d\nb.dat\nb.out\nb.m\nb.model\n%d\n%d\n%d\n0\n%d\n0\n"
    starts = "2\n3\nn\n%d\n100\n%d\n0\n0\n1\n2\n3\n"
    if job == "one-g":
        return head % (1, n, p, p, 2) + "4\n" + starts % (10, 10)
    if job == "range":
        return head % (2, n, p, p, 2) + "1\n6\n" + starts % (10, 10)
    return head % (3, n, p, p, 1) + "b.boot\n19\n2\n" + starts % (5, 5)


def torva_seconds(binary, data, job, n, p, threads):
    with tempfile.TemporaryDirectory(prefix="torva_peer_") as tmp:
        os.symlink(os.path.abspath(data), os.path.join(tmp, "b.dat"))
        with open(os.path.join(tmp, "answers.txt"), "w") as f:
            f.write(answers(job, n, p))
        t0 = time.perf_counter()
        with open(os.path.join(tmp, "answers.txt")) as stdin:
            subprocess.run([os.path.abspath(binary)], cwd=tmp, stdin=stdin,
                           stdout=subprocess.DEVNULL, check=True, env=thread_env(threads))
        return time.perf_counter() - t0


SKLEARN = r"""
import sys, time, warnings
import numpy as np
from sklearn.mixture import GaussianMixture
warnings.filterwarnings("ignore")
job, path = sys.argv[1], sys.argv[2]
x = np.loadtxt(path)
t0 = time.perf_counter()
if job == "one-g":
    GaussianMixture(4, covariance_type="full", n_init=20, random_state=0).fit(x)
elif job == "range":
    for g in range(1, 7):
        GaussianMixture(g, covariance_type="full", n_init=20, random_state=0).fit(x)
else:
    fit2 = GaussianMixture(2, covariance_type="full", n_init=10, random_state=0).fit(x)
    GaussianMixture(3, covariance_type="full", n_init=10, random_state=0).fit(x)
    for b in range(19):
        sample, _ = fit2.sample(len(x))
        GaussianMixture(2, covariance_type="full", n_init=10, random_state=b).fit(sample)
        GaussianMixture(3, covariance_type="full", n_init=10, random_state=b).fit(sample)
print(time.perf_counter() - t0)
"""

MCLUST = r"""
suppressMessages(library(mclust))
args <- commandArgs(trailingOnly = TRUE)
x <- as.matrix(read.table(args[2]))
t0 <- proc.time()[["elapsed"]]
if (args[1] == "one-g") {
  m <- Mclust(x, G = 4, modelNames = "VVV", verbose = FALSE)
} else if (args[1] == "range") {
  m <- Mclust(x, G = 1:6, modelNames = "VVV", verbose = FALSE)
} else {
  m <- mclustBootstrapLRT(x, modelName = "VVV", nboot = 19, maxG = 2, verbose = FALSE)
}
cat(proc.time()[["elapsed"]] - t0, "\n")
"""


def have_sklearn():
    return subprocess.run([sys.executable, "-c", "import sklearn"],
                          capture_output=True).returncode == 0


def have_mclust():
    return shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "suppressMessages(library(mclust))"], capture_output=True).returncode == 0


def peer_seconds(cmd, job, data, threads, timeout):
    """The peer's time, or None when it ran for longer than `timeout` seconds."""
    try:
        out = subprocess.run(cmd + [job, data], check=True, capture_output=True, text=True,
                             env=thread_env(threads), timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return None
    return float(out.split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", help="build directory (default: build)")
    ap.add_argument("--large", action="store_true", help="also the range of g at n = 1e5")
    ap.add_argument("--timeout", type=float, default=300.0,
                    help="seconds after which a peer's job is stopped (default: 300)")
    args = ap.parse_args()
    binary = os.path.join(args.build, "torva")
    data_tool = os.path.join(args.build, "bench", "torva_bench_data")
    jobs = [("one-g", 10000, 10), ("range", 2000, 10), ("boot", 1000, 6)]
    if args.large:
        jobs.append(("range", 100000, 10))
    peers = []
    with tempfile.TemporaryDirectory(prefix="torva_peers_") as tmp:
        if have_sklearn():
            script = os.path.join(tmp, "sk.py")
            open(script, "w").write(SKLEARN)
            peers.append(("scikit-learn", [sys.executable, script]))
        else:
            print("scikit-learn not installed: skipped")
        if have_mclust():
            script = os.path.join(tmp, "mc.R")
            open(script, "w").write(MCLUST)
            peers.append(("mclust", ["Rscript", script]))
        else:
            print("mclust not installed: skipped")
        print("%-6s %7s %3s  %8s  %14s" % ("job", "n", "p", "threads", "seconds"))
        for job, n, p in jobs:
            data = os.path.join(tmp, "d_%d_%d.txt" % (n, p))
            if not os.path.exists(data):
                subprocess.run([data_tool, str(n), str(p), data], check=True)
            for label, threads in (("default", None), ("1", 1)):
                row = ["torva %.3f" % torva_seconds(binary, data, job, n, p, threads)]
                for name, cmd in peers:
                    sec = peer_seconds(cmd, job, data, threads, args.timeout)
                    row.append("%s %s" % (name, "%.3f" % sec if sec is not None
                                          else "over %g" % args.timeout))
                print("%-6s %7d %3d  %8s  %s" % (job, n, p, label, "   ".join(row)), flush=True)


if __name__ == "__main__":
    main()
