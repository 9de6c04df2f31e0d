"""Fits on a Dask LocalCluster against the in-memory estimator.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py iterations [--n 1e6 1e7] [--p 10 100]
        time per EM iteration at g = 4, q = 3 from a stored partition (the
        data's groups, half the rows moved at random; the same start both
        sides): the in-memory MixtureOfFactorAnalyzers.fit on 8 threads
        (paths "auto" and "low-rank"; per iteration from fits of 2 and of
        2 + iters iterations, the shorter of 2 each) against the Dask fit
        (between its first and last pass) on 1, 2, 4 and 8 worker processes
        of 8 threads in all, the data (32 row chunks) made on the workers,
        as many chunks on each, and persisted there; the overhead per pass
        (Dask less in memory), its share of the Dask pass and the ratio. The
        in-memory array is made first and let go before the cluster starts
        (at 1e7 x 100 each holds 8 GB: give the workers --memory 10GB)
    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py overhead
        the framework's own cost of a pass: the same tasks as a pass over a
        persisted array, returning at once, per number of chunks
    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py larger [--memory 512MB] [--iters 16]
        writes a zarr array twice the memory given to 2 workers to --dir
        (/tmp/torva-dask-bench), fits it from disk (the automatic start on a
        100,000-row sample, then iters passes), prints the peak resident
        memory of the client and of each worker (sampled with psutil, and
        VmHWM) and deletes the array

Every mode prints the load average beside its figures; docs/dask.md keeps
the measured ones.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

import torva
from torva import _core, _dask


def make_data(n, p, g=4, seed=1):
    """n observations of p variables from g overlapping groups of 3 factors
    each (float64) and their 0-based groups."""
    rng = np.random.default_rng(seed)
    fixed = np.random.default_rng(0)
    centres = fixed.normal(scale=6.0 / np.sqrt(p), size=(g, p))
    loadings = fixed.normal(size=(g, p, 3))
    labels = rng.integers(0, g, size=n)
    z = rng.standard_normal((n, 3))
    x = rng.standard_normal((n, p))
    for i in range(g):  # in place, group by group: no n x p x 3 temporary
        rows = labels == i
        x[rows] += centres[i] + z[rows] @ loadings[i].T
    return x, labels


def _chunk_at(index, rows, p, what):
    """Chunk `index` (of `rows` rows) of the bench's data (what 0) or of its
    start partition (what 1: the groups with half the rows given a random
    group), made where it is needed."""
    x, labels = make_data(rows, p, seed=1000 + index)
    if what == 0:
        return x
    rng = np.random.default_rng(2000 + index)
    moved = rng.random(labels.shape[0]) < 0.5
    labels[moved] = rng.integers(0, 4, size=int(moved.sum()))
    return labels


def _chunk_of(block_info=None, p=10, what=0):
    info = block_info[None]
    (a, b) = info["array-location"][0]
    return _chunk_at(info["chunk-location"][0], b - a, p, what)


def bench_arrays(n, p, chunk):
    """The bench's data and a start partition (their groups, half the rows
    moved at random) as Dask arrays made chunk by chunk (nothing on the client)."""
    import dask.array as da
    rows = (chunk,) * (n // chunk) + ((n % chunk,) if n % chunk else ())
    X = da.map_blocks(_chunk_of, p=p, what=0, dtype=np.float64, chunks=(rows, (p,)))
    labels = da.map_blocks(_chunk_of, p=p, what=1, dtype=np.int64, chunks=(rows,))
    return X, labels


def in_memory_arrays(rows, p):
    """The data and labels of bench_arrays as numpy arrays, filled chunk by
    chunk (no more than one chunk besides them at a time)."""
    x = np.empty((sum(rows), p))
    labels = np.empty(sum(rows), dtype=np.int64)
    a = 0
    for i, r in enumerate(rows):
        x[a:a + r] = _chunk_at(i, r, p, 0)
        labels[a:a + r] = _chunk_at(i, r, p, 1)
        a += r
    return x, labels


def persisted_arrays(client, n, p, chunk):
    """The arrays of bench_arrays persisted on client's workers, chunk i
    (and its labels) made on worker i mod workers (in address order), so
    that every worker holds as many chunks (Dask's own placement of a
    persist left one worker 5 chunks of 32 and another 3)."""
    import dask.array as da
    from distributed import wait
    rows = (chunk,) * (n // chunk) + ((n % chunk,) if n % chunk else ())
    workers = sorted(client.scheduler_info()["workers"])
    out = []
    for what, dtype, shape in ((0, np.float64, (rows, (p,))), (1, np.int64, (rows,))):
        futures = [client.submit(_chunk_at, i, r, p, what, workers=[workers[i % len(workers)]],
                                 allow_other_workers=True, pure=False)
                   for i, r in enumerate(rows)]
        wait(futures)
        name = f"bench-{what}-{futures[0].key}"
        graph = {(name, i) + ((0,) if what == 0 else ()): f for i, f in enumerate(futures)}
        out.append(da.Array(graph, name, chunks=shape, dtype=dtype))
    return out


def _quiet_fit(est, X, **kw):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return est.fit(X, **kw)


def in_memory_per_iteration(x, labels, g, q, threads, path, iters, repeats):
    """Seconds per EM iteration of the in-memory estimator from the partition
    `labels`: the time of a fit of 2 + iters iterations (or fewer, where the
    stopping rule's floor ends it) less that of a fit of 2, each the shortest
    of `repeats` fits, over the iterations between (the set-up, the reported
    log-likelihood and the posteriors cancel)."""
    took, done = [], []
    for k in (2, 2 + iters):
        best = float("inf")
        for _ in range(repeats):
            est = torva.MixtureOfFactorAnalyzers(n_components=g, n_factors=q, max_iter=k,
                                                 tol=1e-300, n_jobs=threads, path=path)
            t0 = time.perf_counter()
            _quiet_fit(est, x, start=labels)
            best = min(best, time.perf_counter() - t0)
        took.append(best)
        done.append(est.n_iter_)  # fewer than k when the rule's floor stopped it
    return (took[1] - took[0]) / (done[1] - done[0])


def dask_per_iteration(X, labels, g, q, iters, path="auto"):
    """Seconds per EM iteration (one pass) of the Dask fit from the partition
    `labels`: the time between the first pass's callback and the last's.
    path: the passes' kernel ("auto": dense at small p; "low-rank")."""
    stamps = []
    est = torva.MixtureOfFactorAnalyzers(n_components=g, n_factors=q, max_iter=iters + 1,
                                         tol=1e-300, path=path)
    _quiet_fit(est, X, start=labels, callback=lambda i, llk: stamps.append(time.perf_counter()))
    return (stamps[-1] - stamps[0]) / (len(stamps) - 1)


def iterations(args):
    """The Dask fit's time per iteration on 1, 2, 4 and 8 workers against the
    in-memory estimator on the same total threads."""
    import dask
    from distributed import Client, LocalCluster
    g, q, threads = 4, 3, args.threads
    budget = _bytes(args.memory)
    # The data are persisted on the workers, in memory: no spilling, no
    # pause (a paused worker would time the pause), and no restart of a
    # worker near its limit (one that lost its chunks would time their
    # making again).
    dask.config.set({"distributed.worker.memory.target": False,
                     "distributed.worker.memory.spill": False,
                     "distributed.worker.memory.pause": False,
                     "distributed.worker.memory.terminate": False})
    rows = []
    print(f"uptime: {_uptime()}", flush=True)
    for n in [int(float(v)) for v in args.n]:
        for p in args.p:
            chunk = -(-n // args.chunks)
            X, _ = bench_arrays(n, p, chunk)
            x, lab = in_memory_arrays(X.chunks[0], p)
            mem = {path: in_memory_per_iteration(x, lab, g, q, threads, path, args.iters, args.repeats)
                   for path in args.paths}
            print(json.dumps(dict(n=n, p=p, in_memory_s=mem, uptime=_uptime())), flush=True)
            del x, lab
            for workers in args.workers:
                with LocalCluster(n_workers=workers, threads_per_worker=max(1, threads // workers),
                                  processes=True, memory_limit=budget // workers,
                                  dashboard_address=":0") as cluster, Client(cluster) as client:
                    client.wait_for_workers(workers)
                    Xw, lw = persisted_arrays(client, n, p, chunk)
                    per = dask_per_iteration(Xw, lw, g, q, args.iters, args.dask_path)
                for path, m in mem.items():
                    rows.append(dict(n=n, p=p, chunks=len(X.chunks[0]), workers=workers, path=path,
                                     memory_s=m, dask_s=per, overhead_ms=1e3 * (per - m),
                                     share=(per - m) / per, ratio=per / m, uptime=_uptime()))
                    print(json.dumps(rows[-1]), flush=True)
    print(f"{'n':>10} {'p':>4} {'chunks':>6} {'workers':>7} {'in memory':>12} {'s/iter':>7} "
          f"{'Dask s/iter':>11} {'overhead ms':>11} {'share':>6} {'ratio':>6}")
    for r in rows:
        print(f"{r['n']:>10} {r['p']:>4} {r['chunks']:>6} {r['workers']:>7} {r['path']:>12} "
              f"{r['memory_s']:>7.3f} {r['dask_s']:>11.3f} {r['overhead_ms']:>11.1f} "
              f"{r['share']:>6.1%} {r['ratio']:>6.2f}")


def _bytes(text):
    from dask.utils import parse_bytes
    return parse_bytes(text)


def _uptime():
    with open("/proc/loadavg") as f:
        return "load average " + ", ".join(f.read().split()[:3])


def _noop(block, shared, index, first):
    return index


def overhead(args):
    import dask.array as da
    from distributed import Client, LocalCluster
    print(f"uptime: {_uptime()}", flush=True)
    with LocalCluster(n_workers=4, threads_per_worker=2, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster):
        for chunks in (8, 32, 128, 512):
            X = da.zeros((chunks * 1000, 10), chunks=(1000, 10)).persist()
            X, starts = _dask._row_chunks(X)
            shared = {"w": np.zeros((4, 100, 3))}
            _dask._map_chunks(X, starts, _noop, shared)
            t0 = time.perf_counter()
            for _ in range(args.iters):
                _dask._map_chunks(X, starts, _noop, shared)
            print(f"{chunks:>5} chunks: {1e3 * (time.perf_counter() - t0) / args.iters:8.1f} ms per pass"
                  f" ({_uptime()})", flush=True)


def _peak_rss_mb():
    """This process's peak resident memory (VmHWM), MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class _Sampler:
    """Samples the resident memory of processes every `every` seconds (psutil)
    in a thread of the client; .peaks() gives each one's largest, MB."""

    def __init__(self, pids, every=0.2):
        import psutil
        import threading
        self.procs = {pid: psutil.Process(pid) for pid in pids}
        self.peak = {pid: 0.0 for pid in pids}
        self.every = every
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for pid, proc in self.procs.items():
                try:
                    self.peak[pid] = max(self.peak[pid], proc.memory_info().rss / 2**20)
                except Exception:
                    pass
            self.stop.wait(self.every)

    def peaks(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def larger(args):
    """A fit of a zarr array on disk twice the memory given to the workers."""
    import shutil
    import dask.array as da
    import zarr
    from distributed import Client, LocalCluster
    workers = args.workers[0] if args.workers != DEFAULT_WORKERS else 2
    limit = _bytes(args.memory)
    p = args.p[0] if args.p != DEFAULT_P else 10
    n = int(2 * workers * limit / (8 * p))
    path = os.path.join(args.dir, "larger.zarr")
    chunk = 125_000
    print(f"uptime: {_uptime()}", flush=True)
    t0 = time.perf_counter()
    z = zarr.open(path, mode="w", shape=(n, p), chunks=(chunk, p), dtype="f8")
    for a in range(0, n, chunk):
        z[a:a + chunk] = make_data(min(chunk, n - a), p, seed=a)[0]
    print(f"wrote {path}: {n} x {p} ({n * p * 8 / 1e9:.2f} GB) in {time.perf_counter() - t0:.0f} s",
          flush=True)
    try:
        with LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                          memory_limit=limit, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            client.wait_for_workers(workers)
            pids = {a: pid for a, pid in client.run(os.getpid).items()}
            sampler = _Sampler(list(pids.values()) + [os.getpid()])
            X = da.from_zarr(path)
            t0 = time.perf_counter()
            est = _quiet_fit(torva.MixtureOfFactorAnalyzers(n_components=4, n_factors=3,
                                                            random_state=1, max_iter=args.iters),
                             X, sample_size=100_000)
            took = time.perf_counter() - t0
            sampled = sampler.peaks()
            hwm = client.run(_peak_rss_mb)
    finally:
        shutil.rmtree(path, ignore_errors=True)
    print(f"array {n} x {p} ({n * p * 8 / 1e9:.2f} GB, {len(X.chunks[0])} chunks of {chunk} rows) "
          f"on {workers} workers of memory_limit {args.memory} each ({workers * limit / 1e9:.2f} GB)")
    print(f"fit: {est.n_iter_} iterations in {took:.1f} s, log-likelihood {est.log_likelihood_:.6f}")
    print(f"peak resident memory, sampled every 0.2 s: client {sampled[os.getpid()]:.0f} MB; "
          "workers " + ", ".join(f"{sampled[pid]:.0f} MB" for pid in pids.values()))
    print(f"peak resident memory, VmHWM: client {_peak_rss_mb():.0f} MB; workers "
          + ", ".join(f"{v:.0f} MB" for v in hwm.values()))
    print(f"uptime: {_uptime()}; {path} deleted")


DEFAULT_WORKERS = [1, 2, 4, 8]
DEFAULT_P = [10, 100]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["iterations", "overhead", "larger"])
    ap.add_argument("--n", nargs="+", default=["1e6", "1e7"])
    ap.add_argument("--p", nargs="+", type=int, default=DEFAULT_P)
    ap.add_argument("--workers", nargs="+", type=int, default=DEFAULT_WORKERS)
    ap.add_argument("--threads", type=int, default=8, help="threads in all (iterations)")
    ap.add_argument("--paths", nargs="+", default=["auto", "low-rank"],
                    help="the in-memory estimator's paths (iterations)")
    ap.add_argument("--dask-path", default="auto", choices=["auto", "dense", "low-rank"],
                    help="the Dask fit's passes (iterations): auto dense at small p, or low-rank")
    ap.add_argument("--iters", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=2, help="in-memory fits per length (iterations)")
    ap.add_argument("--chunks", type=int, default=32, help="row chunks (iterations)")
    ap.add_argument("--dir", default="/tmp/torva-dask-bench")
    ap.add_argument("--memory", default=None,
                    help="iterations: memory_limit of all workers together (default 3.5GB); "
                         "larger: of each worker (default 512MB)")
    args = ap.parse_args()
    if args.memory is None:
        args.memory = "3.5GB" if args.what == "iterations" else "512MB"
    if not hasattr(_core, "chunk_statistics") and args.what != "overhead":
        sys.exit("torva._core has no pass functions: build over a library that defines them")
    os.makedirs(args.dir, exist_ok=True)
    {"iterations": iterations, "overhead": overhead, "larger": larger}[args.what](args)


if __name__ == "__main__":
    main()
