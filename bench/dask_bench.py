"""Fits on a Dask LocalCluster against the same passes in memory.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py iterations [--n 1e6 1e7] [--p 10 100]
        time per EM iteration (one pass) at g = 4, q = 3 on 1, 2, 4, 8 worker
        processes (8 threads in all: 8 / workers each) against the whole
        array as one chunk in memory on 8 threads; the overhead per pass
        (cluster minus in memory) and its share
    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py overhead
        the framework's own cost of a pass: the same graph with tasks that
        return at once, per number of chunks
    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py larger --dir DIR [--memory 1GB]
        writes a zarr array twice the memory given to the workers to DIR,
        fits it from disk and prints the peak resident memory of the client
        and of each worker

Figures are printed as a table; docs/dask.md keeps the measured ones.
"""
import argparse
import json
import os
import resource
import sys
import time

import numpy as np

import torva
from torva import _core, _dask


def make_data(n, p, g=4, seed=1):
    """n observations of p variables from g separated groups, as float64."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=4.0, size=(g, p))
    labels = rng.integers(0, g, size=n)
    return centres[labels] + rng.standard_normal((n, p))


def start_for(x, g, q):
    """A start model from an in-memory fit of a small sample."""
    est = torva.MixtureOfFactorAnalyzers(n_components=g, n_factors=q, random_state=1,
                                         n_random_starts=2, n_kmeans_starts=2, max_iter=5)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(x[:20000])
    m = est._model()
    return {k: m[k] for k in ("weights", "means", "loadings", "specific_variances", "nu")}


def time_passes(X, start, g, q, iters, threads):
    """Seconds per pass of a fit of `iters` passes from start."""
    est = torva.MixtureOfFactorAnalyzers(n_components=g, n_factors=q, max_iter=iters, tol=0.0,
                                         n_jobs=threads)
    import warnings
    t0 = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(X, start=start)
    return (time.perf_counter() - t0) / (est.n_iter_ + 2)  # + the moments and score passes


def iterations(args):
    import dask.array as da
    from distributed import Client, LocalCluster
    g, q, total_threads = 4, 3, 8
    rows = []
    for n in [int(float(v)) for v in args.n]:
        for p in args.p:
            x = make_data(n, p)
            start = start_for(x, g, q)
            one = da.from_array(x, chunks=(n, p))
            import dask
            with dask.config.set(scheduler="synchronous"):
                mem = time_passes(one, start, g, q, args.iters, total_threads)
            for workers in (1, 2, 4, 8):
                with LocalCluster(n_workers=workers, threads_per_worker=total_threads // workers,
                                  processes=True, dashboard_address=":0") as cluster, \
                        Client(cluster) as client:
                    X = da.from_array(x, chunks=(args.chunk, p)).persist()
                    client.wait_for_workers(workers)
                    per = time_passes(X, start, g, q, args.iters, 1)
                rows.append(dict(n=n, p=p, workers=workers, memory_s=mem, cluster_s=per,
                                 overhead_ms=1e3 * (per - mem), share=(per - mem) / per))
                print(json.dumps(rows[-1]), flush=True)
            del x, one
    print(f"{'n':>10} {'p':>4} {'workers':>7} {'in memory s':>11} {'cluster s':>9} "
          f"{'overhead ms':>11} {'share':>6}")
    for r in rows:
        print(f"{r['n']:>10} {r['p']:>4} {r['workers']:>7} {r['memory_s']:>11.3f} "
              f"{r['cluster_s']:>9.3f} {r['overhead_ms']:>11.1f} {r['share']:>6.1%}")


def _noop(block, shared, index, first):
    return index


def overhead(args):
    import dask.array as da
    from distributed import Client, LocalCluster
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
            print(f"{chunks:>5} chunks: {1e3 * (time.perf_counter() - t0) / args.iters:8.1f} ms per pass")


def _peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def larger(args):
    import dask.array as da
    import zarr
    from distributed import Client, LocalCluster
    from dask.utils import parse_bytes
    workers = 2
    limit = parse_bytes(args.memory)
    p = 10
    n = int(2 * workers * limit / (8 * p))
    path = os.path.join(args.dir, "big.zarr")
    chunk = 250_000
    if not os.path.exists(path):
        z = zarr.open(path, mode="w", shape=(n, p), chunks=(chunk, p), dtype="f8")
        for a in range(0, n, chunk):
            z[a:a + chunk] = make_data(min(chunk, n - a), p, seed=a)
    with LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                      memory_limit=limit, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        X = da.from_zarr(path)
        t0 = time.perf_counter()
        est = torva.MixtureOfFactorAnalyzers(n_components=4, n_factors=3, random_state=1,
                                             max_iter=args.iters).fit(X, sample_size=100_000)
        took = time.perf_counter() - t0
        peaks = client.run(_peak_rss_mb)
    print(f"array {n} x {p} ({n * p * 8 / 2**30:.2f} GiB) on {workers} workers of {args.memory} each")
    print(f"fit: {est.n_iter_} iterations in {took:.1f} s, log-likelihood {est.log_likelihood_:.6f}")
    print(f"peak resident memory: client {_peak_rss_mb():.0f} MB; workers "
          + ", ".join(f"{v:.0f} MB" for v in peaks.values()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["iterations", "overhead", "larger"])
    ap.add_argument("--n", nargs="+", default=["1e6", "1e7"])
    ap.add_argument("--p", nargs="+", type=int, default=[10, 100])
    ap.add_argument("--iters", type=int, default=5)
    ap.add_argument("--chunk", type=int, default=250_000)
    ap.add_argument("--dir", default="/tmp/torva-dask-bench")
    ap.add_argument("--memory", default="1GB")
    args = ap.parse_args()
    if not hasattr(_core, "chunk_statistics") and args.what != "overhead":
        sys.exit("torva._core has no pass functions: build over a library that defines them")
    os.makedirs(args.dir, exist_ok=True)
    {"iterations": iterations, "overhead": overhead, "larger": larger}[args.what](args)


if __name__ == "__main__":
    main()
