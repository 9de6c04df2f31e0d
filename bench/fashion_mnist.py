#!/usr/bin/python3
"""Fashion-MNIST: a whole `torva fit` against scikit-learn's full-covariance
GaussianMixture at g = 10, q = 10 (docs/lowrank.md).

Data: Debian's dataset-fashion-mnist (sh scripts/deps.sh peers), the 60,000
training and 10,000 test images together, 70,000 x 784 pixels scaled to
[0, 1], written as one .npy file. torva: g = 10, q = 10, exactly --starts
k-means starts and no random ones, timed as a whole process (reading the
file, the start search, the final fit, the outputs), with the specific
variances floored at --d-floor times each pixel's variance: the default
1e-5 puts the floor of the median pixel (variance 0.10) at 1.0e-6, scikit-
learn's reg_covar, where torva's own default 1e-3 would hold it 100 times
higher (docs/lowrank.md). scikit-learn: GaussianMixture(n_components=10,
covariance_type="full", init_params="kmeans", reg_covar=1e-6,
random_state=0) with n_init and max_iter given here, timed around fit(),
on at most --sk-threads BLAS/OpenMP threads (threadpoolctl; default 6, the
shared machine's share). Its per-iteration times (verbose=2) are kept, so a
run cut short still gives a rate to extrapolate from.
Both log-likelihoods (scikit-learn's score() times n), both BICs (each with
its own count of parameters) and the adjusted Rand index of each against the
ten classes are printed as JSON.

    PYTHONPATH=build/python /usr/bin/python3 bench/fashion_mnist.py \
        [--build build] [--work DIR] [--starts 3] [--max-iter 100] \
        [--d-floor 1e-5] [--threads 0] [--sk-max-iter N] [--sk-subsample N] \
        [--sk-threads 6] [--skip-sklearn] [--skip-torva] [--torva-args "..."]

--sk-max-iter and --sk-subsample run scikit-learn with a lower iteration
limit or on a random subsample (its fit; the log-likelihood, BIC and
adjusted Rand index are then computed on all 70,000 images) when the full
run takes too long; the output says what ran.
"""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA = "/usr/share/datasets/fashion-mnist"


def read_idx(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    ndim = raw[3]
    dims = [int.from_bytes(raw[4 + 4 * i:8 + 4 * i], "big") for i in range(ndim)]
    return np.frombuffer(raw, dtype=np.uint8, offset=4 + 4 * ndim).reshape(dims)


def load():
    xs, ys = [], []
    for part in ("train", "t10k"):
        img = read_idx(os.path.join(DATA, part + "-images-idx3-ubyte.gz"))
        lab = read_idx(os.path.join(DATA, part + "-labels-idx1-ubyte.gz"))
        xs.append(img.reshape(img.shape[0], -1))
        ys.append(lab)
    x = np.concatenate(xs).astype(np.float64) / 255.0
    return np.ascontiguousarray(x), np.concatenate(ys).astype(np.int64)


def torva_labels(out):
    npy = os.path.join(out, "assignments.npy")
    if os.path.exists(npy):
        a = np.load(npy, allow_pickle=False)
        if a.dtype.names:
            return np.asarray(a["class"], dtype=np.int64)
        # The class is the first column (docs/large_n.md: class, posteriors, scores).
        return np.asarray(a[:, 0] if a.ndim == 2 else a, dtype=np.int64)
    csv = os.path.join(out, "assignments.csv")
    return np.loadtxt(csv, delimiter=",", skiprows=1, usecols=1, dtype=np.int64)


def run_torva(build, data_path, out, args, extra):
    cmd = [os.path.join(build, "torva"), "fit", data_path, "--groups", "10", "--factors", "10",
           "--random-starts", "0", "--kmeans-starts", str(args.starts), "--seed", "1",
           "--max-iter", str(args.max_iter), "--search-max-iter", str(args.max_iter),
           "--d-floor", repr(args.d_floor), "--threads", str(args.threads),
           "--choose-degenerate", "--assignments", "npy", "--out", out] + extra
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
    with open(os.path.join(out, "results.json")) as f:
        res = json.load(f)
    fit = res["fits"][0]
    return {
        "command": " ".join(cmd),
        "exit_code": proc.returncode,
        "stdout": proc.stdout,
        "stderr": proc.stderr[-2000:],
        "seconds": seconds,
        "path": fit.get("path"),
        "status": fit.get("status"),
        "status_text": fit.get("status_text"),
        "iterations": fit.get("iterations"),
        "converged": fit.get("converged"),
        "log_likelihood": fit.get("log_likelihood"),
        "free_parameters": fit.get("free_parameters"),
        "bic": fit.get("bic"),
        "starts_run": len(fit.get("starts") or []),
        "starts": [{k: s.get(k) for k in ("kind", "index", "log_likelihood", "status", "accepted")}
                   for s in (fit.get("starts") or [])],
    }, torva_labels(out)


def run_sklearn(x, starts, max_iter, subsample, threads):
    import contextlib
    import io
    import re
    import warnings
    from threadpoolctl import threadpool_limits
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture
    import sklearn

    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    fit_x = x
    if subsample:
        idx = np.random.default_rng(0).choice(x.shape[0], subsample, replace=False)
        fit_x = x[np.sort(idx)]
    gm = GaussianMixture(n_components=10, covariance_type="full", n_init=starts,
                         init_params="kmeans", max_iter=max_iter, reg_covar=1e-6,
                         random_state=0, verbose=2, verbose_interval=1)
    log = io.StringIO()

    class Tee:
        def write(self, text):
            log.write(text)
            sys.stderr.write(text)
            sys.stderr.flush()

        def flush(self):
            pass

    t0 = time.perf_counter()
    with threadpool_limits(limits=threads), contextlib.redirect_stdout(Tee()):
        gm.fit(fit_x)
    seconds = time.perf_counter() - t0
    lapses = [float(v) for v in re.findall(r"time lapse ([0-9.]+)s", log.getvalue())]
    n = x.shape[0]
    return {
        "version": sklearn.__version__,
        "seconds": seconds,
        "fit_rows": fit_x.shape[0],
        "n_init": starts,
        "threads": threads,
        "iteration_seconds": lapses,
        "max_iter": max_iter,
        "iterations": int(gm.n_iter_),
        "converged": bool(gm.converged_),
        "log_likelihood": float(gm.score(x) * n),
        "free_parameters": int(gm._n_parameters()),
        "bic": float(gm.bic(x)),
    }, gm.predict(x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--work", default=None, help="folder for data.npy and torva's output")
    ap.add_argument("--starts", type=int, default=3)
    ap.add_argument("--max-iter", type=int, default=100)
    ap.add_argument("--d-floor", type=float, default=1e-5,
                    help="torva's floor of each specific variance, a share of its pixel's variance")
    ap.add_argument("--threads", type=int, default=0, help="torva's threads (0: the engine's choice)")
    ap.add_argument("--sk-max-iter", type=int, default=None)
    ap.add_argument("--sk-subsample", type=int, default=0)
    ap.add_argument("--sk-threads", type=int, default=6)
    ap.add_argument("--torva-args", default="", help="further options of torva fit (they override)")
    ap.add_argument("--skip-sklearn", action="store_true")
    ap.add_argument("--skip-torva", action="store_true")
    args = ap.parse_args()

    from sklearn.metrics import adjusted_rand_score

    work = args.work or tempfile.mkdtemp(prefix="fmnist-")
    os.makedirs(work, exist_ok=True)
    x, y = load()
    data_path = os.path.join(work, "data.npy")
    np.save(data_path, x)
    report = {"n": int(x.shape[0]), "p": int(x.shape[1]),
              "uptime_before": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()}

    if not args.skip_torva:
        out = os.path.join(work, "torva-out")
        shutil.rmtree(out, ignore_errors=True)
        t, labels = run_torva(args.build, data_path, out, args, args.torva_args.split())
        t["ari"] = float(adjusted_rand_score(y, labels))
        report["torva"] = t
        report["uptime_after_torva"] = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
        print(json.dumps(report["torva"], indent=1), flush=True)

    if not args.skip_sklearn:
        s, labels = run_sklearn(x, args.starts, args.sk_max_iter or args.max_iter, args.sk_subsample,
                               args.sk_threads)
        s["ari"] = float(adjusted_rand_score(y, labels))
        report["sklearn"] = s
        report["uptime_after_sklearn"] = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()

    if "torva" in report and "sklearn" in report:
        report["speed_ratio"] = report["sklearn"]["seconds"] / report["torva"]["seconds"]
    with open(os.path.join(work, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    print(json.dumps({k: v for k, v in report.items() if k != "torva"}, indent=1))


if __name__ == "__main__":
    main()
