"""A fit of a chunked array on disk on a Dask cluster, for the command line.

    /usr/bin/python3 -m torva.dask_fit '{"scheduler": "local:4", "data": "x.zarr",
                                        "out": "results", "options": {"n_components": 3}}'

One JSON argument: scheduler (a running scheduler's address, or local:N for
a LocalCluster of N worker processes), data (a zarr store, or a folder of
.npy files as dask.array.to_npy_stack writes), out (the results folder,
made if missing), options (MixtureOfFactorAnalyzers' parameters) and,
optionally, sample_size. Writes out/results.json (the fit: settings, model,
log-likelihood, iterations, trace, flags) and out/assignments.csv (each
row's component, 1-based, written chunk by chunk).

With "reply": "stdout" in place of out (how `torva fit --scheduler` calls
it) nothing is written: standard output carries one JSON line of the fit
(n, p, the model in model.json's layout, log-likelihood, iterations,
converged, trace, flags, starts), then one JSON line per row chunk with the
chunk's posteriors and factor scores (row-major lists); the command line
writes its results folder from them. Anything else the libraries print goes
to standard error.

Errors are one line on stderr, "torva.dask_fit: " and the message, and exit
status 2.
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
    try:
        return Client(scheduler, timeout=10), None
    except (OSError, TimeoutError) as e:
        raise ValueError(f"scheduler: cannot reach {scheduler!r} ({e})") from None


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


def model_record(est):
    """The fitted model in model.json's layout (centre and scale null when unscaled)."""
    def arr(a):
        return None if a is None else np.asarray(a, dtype=float).tolist()
    g, p = est.means_.shape
    t = est._form["distribution"] == "t"
    return {"g": int(g), "p": int(p), "q": int(est.loadings_.shape[2]),
            "covariance": est._form["covariance"], "common_d": bool(est._form["common_d"]),
            "distribution": est._form["distribution"],
            "nu_option": est._form.get("nu_option") if t else None,
            "weights": arr(est.weights_), "means": arr(est.means_),
            "loadings": arr(est.loadings_), "specific_variances": arr(est.specific_variances_),
            "nu": arr(est.nu_) if t else None, "centre": arr(est.centre_),
            "scale": arr(est.scale_), "columns": [f"V{k + 1}" for k in range(p)]}


def _chunk_rows(block, model):
    """A chunk's posteriors and factor scores in its rows' classes."""
    from . import _core
    x = np.ascontiguousarray(block, dtype=np.float64)
    s = _core.score(model, x)
    z = _core.factor_scores(model, x, [int(c) for c in s["labels"]])
    return s["posteriors"].ravel().tolist(), np.asarray(z).ravel().tolist()


def _finite_or_none(v):
    return float(v) if v is not None and np.isfinite(v) else None


def reply(est, X, out):
    """The fit and each chunk's rows as JSON lines on `out` (see the module's text)."""
    import dask
    starts = [{"kind": str(s.get("kind", "random")), "index": int(s.get("index", 0)),
               "log_likelihood": _finite_or_none(s.get("log_likelihood")), "status": int(s.get("status", 0)),
               "accepted": bool(s.get("accepted", True))} for s in (est.starts_ or [])]
    head = {"n": int(X.shape[0]), "p": int(X.shape[1]), "model": model_record(est),
            "log_likelihood": est.log_likelihood_, "iterations": int(est.n_iter_),
            "converged": bool(est.converged_), "flags": est.flags_,
            "trace": np.asarray(est.trace_, dtype=float).tolist(), "starts": starts}
    out.write(json.dumps(head, allow_nan=False) + "\n")
    model = est._model()
    if len(X.chunks[1]) != 1:
        X = X.rechunk({1: -1})
    for block in X.to_delayed().ravel():
        post, z = dask.delayed(_chunk_rows)(block, model).compute()
        out.write(json.dumps({"posteriors": post, "scores": z}) + "\n")
    out.flush()


def run(request):
    """Fits as the request says and writes the results folder."""
    import torva
    if not isinstance(request, dict):
        raise ValueError("request: expected a JSON object")
    to_stdout = request.get("reply") == "stdout"
    for key in ("scheduler", "data") + (() if to_stdout else ("out",)):
        if key not in request:
            raise ValueError(f"request: '{key}' is missing")
    options = dict(request.get("options", {}))
    scheduler = str(request["scheduler"])
    if scheduler.startswith("local:") and not (scheduler[6:].isdigit() and int(scheduler[6:]) >= 1):
        raise ValueError(f"scheduler: expected local:N with N at least 1; got {scheduler!r}")
    data = str(request["data"])
    if not os.path.exists(data):
        raise ValueError(f"data: {data!r} does not exist")
    X = open_array(data)
    if X.ndim != 2:
        raise ValueError(f"data: expected a 2-D array; {data!r} holds {X.ndim} dimensions")
    out = None
    if to_stdout:
        # The reply is the only thing on standard output.
        out = os.fdopen(os.dup(1), "w")
        os.dup2(2, 1)
        sys.stdout = sys.stderr
    client, cluster = connect(str(request["scheduler"]))
    try:
        with client.as_current():
            est = torva.MixtureOfFactorAnalyzers(**options)
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                est.fit(X, sample_size=int(request.get("sample_size", 100_000)))
            if to_stdout:
                reply(est, X, out)
                return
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
        print(f"torva.dask_fit: {' '.join(str(e).split())}", file=sys.stderr)
        return 2
    except Exception as e:  # a fault of the cluster or of a task: still one line
        print(f"torva.dask_fit: {type(e).__name__}: {' '.join(str(e).split())}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
