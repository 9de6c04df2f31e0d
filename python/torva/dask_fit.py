"""A fit of a chunked array on disk on a Dask cluster, for the command line.

    /usr/bin/python3 -m torva.dask_fit '{"scheduler": "local:4", "data": "x.zarr",
                                        "out": "results", "options": {"n_components": 3}}'

One JSON argument: scheduler (a running scheduler's address, or local:N for
a LocalCluster of N worker processes), data (a zarr store, or a folder of
.npy files as dask.array.to_npy_stack writes), out (the results folder,
made if missing), options (MixtureOfFactorAnalyzers' parameters) and,
optionally, sample_size. Writes out/results.json (the fit: settings, model,
log-likelihood, iterations, trace, flags) and out/assignments.csv (each
row's component, 1-based, written chunk by chunk). Errors are one line on
stderr and exit status 2.
"""
import json
import os
import sys

import numpy as np


def open_array(path):
    """The Dask array of a zarr store or an .npy stack folder."""
    import dask.array as da
    if os.path.isfile(os.path.join(path, "info")):
        return da.from_npy_stack(path)
    if os.path.exists(os.path.join(path, ".zarray")) or path.endswith(".zarr"):
        return da.from_zarr(path)
    raise ValueError(f"data: expected a zarr store or an .npy stack folder; got {path!r}")


def connect(scheduler):
    """A Client of the scheduler (and the LocalCluster made for local:N, or None)."""
    from distributed import Client, LocalCluster
    if scheduler.startswith("local:"):
        n = scheduler[len("local:"):]
        if not n.isdigit() or int(n) < 1:
            raise ValueError(f"scheduler: expected local:N with N at least 1; got {scheduler!r}")
        cluster = LocalCluster(n_workers=int(n), threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        return Client(cluster), cluster
    return Client(scheduler), None


def results_record(est, options, data):
    """The fit as a JSON-ready dict."""
    def arr(a):
        return None if a is None else np.asarray(a).tolist()
    return {
        "data": data, "settings": options, "g": int(est.n_components), "q": int(est.n_factors),
        "log_likelihood": est.log_likelihood_, "iterations": est.n_iter_,
        "converged": est.converged_, "flags": est.flags_, "trace": arr(est.trace_),
        "model": {"weights": arr(est.weights_), "means": arr(est.means_),
                  "loadings": arr(est.loadings_),
                  "specific_variances": arr(est.specific_variances_), "nu": arr(est.nu_),
                  "centre": arr(est.centre_), "scale": arr(est.scale_)},
    }


def run(request):
    """Fits as the request says and writes the results folder."""
    import torva
    for key in ("scheduler", "data", "out"):
        if key not in request:
            raise ValueError(f"request: '{key}' is missing")
    options = dict(request.get("options", {}))
    client, cluster = connect(str(request["scheduler"]))
    try:
        with client.as_current():
            X = open_array(str(request["data"]))
            est = torva.MixtureOfFactorAnalyzers(**options)
            est.fit(X, sample_size=int(request.get("sample_size", 100_000)))
            os.makedirs(request["out"], exist_ok=True)
            with open(os.path.join(request["out"], "results.json"), "w") as f:
                json.dump(results_record(est, options, str(request["data"])), f, indent=1)
            with open(os.path.join(request["out"], "assignments.csv"), "w") as f:
                f.write("row,component\n")
                row = 1
                for block in est.labels_.to_delayed().ravel():
                    labels = block.compute()
                    for c in labels:
                        f.write(f"{row},{int(c) + 1}\n")
                        row += 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def main(argv):
    if len(argv) != 1:
        print("torva.dask_fit: expected one JSON argument", file=sys.stderr)
        return 2
    try:
        run(json.loads(argv[0]))
    except (ValueError, TypeError, OSError, json.JSONDecodeError) as e:
        print(f"torva.dask_fit: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
