"""Fits on Dask arrays: every EM iteration is one pass of tasks over the
chunks where they live.

Each pass sends the pass model (O(g p q) numbers) to one task per row
chunk (on a persisted array, the chunk's future, on a worker that holds
it); the task returns the chunk's sufficient statistics (_core's
chunk_statistics, which releases the GIL); the client merges them in chunk
order and updates the model. Only statistics cross the network. Chunks
merged in the same order give the same digits, so for a given array and
chunking the fit is the same on any number of workers and threads.

Dask is imported here only: the package works without it.
"""
import collections
import numbers
import pickle
import uuid

import numpy as np

from . import _core
from . import _validation as v

DEFAULT_SAMPLE_SIZE = 100_000
START_BLOCK = 65_536  # rows of a chunk a start's task sums at a time


# ---- the input ----------------------------------------------------------------

def is_dask_array(X):
    """Whether X is a dask.array.Array (without importing Dask for other inputs)."""
    if not type(X).__module__.startswith("dask."):
        return False
    import dask.array as da
    return isinstance(X, da.Array)


def _row_chunks(X):
    """X as a 2-D Dask array of row chunks (its columns in one chunk) and the
    first row of each chunk (and n at the end)."""
    if X.ndim != 2:
        raise ValueError(f"Expected 2D array for X, got {X.ndim}D array instead.")
    if len(X.chunks[1]) != 1:
        X = X.rechunk({1: -1})
    starts = np.concatenate([[0], np.cumsum(X.chunks[0])]).astype(np.int64)
    return X, starts


def _chunk_values(block, index, first):
    """The chunk as C-ordered float64; ValueError naming the chunk, the row
    and the column of the first value that is not finite."""
    x = np.ascontiguousarray(block, dtype=np.float64)
    if x.ndim != 2:
        raise ValueError(f"X chunk {index} is not 2-D")
    bad = ~np.isfinite(x)
    if bad.any():
        j, k = (int(a[0]) for a in np.nonzero(bad))
        kind = "NaN" if np.isnan(x[j, k]) else "infinity"
        raise ValueError(f"X chunk {index} (rows {first} to {first + x.shape[0] - 1}) contains "
                         f"{kind} at row {first + j} (row {j} of the chunk), column {k}; "
                         "nothing was fitted.")
    return x


def _on_scale(x, scaling):
    """x on the model's scale: (x - centre) / scale, or x itself."""
    if scaling is None:
        return x
    return (x - scaling[0]) / scaling[1]


# ---- running tasks ---------------------------------------------------------------

def _client():
    """The distributed Client in use, or None (Dask's own scheduler)."""
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def _persisted_chunks(X, client):
    """The futures of X's row chunks on client's cluster, in chunk order,
    when X is persisted there (every chunk a future of that client); None
    otherwise (X's chunks are then made by its graph in each pass)."""
    from dask.core import flatten
    from distributed import futures_of
    futures = {f.key: f for f in futures_of(X)}
    keys = list(flatten(X.__dask_keys__()))
    if len(keys) != len(X.chunks[0]) or not all(k in futures for k in keys):
        return None
    chunks = [futures[k] for k in keys]
    return chunks if all(f.client is client for f in chunks) else None


# A pass's shared value up to this many pickled bytes travels inside every
# task; a larger one is scattered to every worker first, once per pass.
SHARED_INLINE_BYTES = 1 << 20


def _map_chunks(X, starts, task, shared, extra=None):
    """The results of task(block, shared, index, first_row[, extra[index]])
    over X's row chunks, in chunk order; extra: a list of one value per
    chunk, or a Dask array of rows chunked as X's. An interrupt cancels the
    pass's tasks. On a distributed Client with X (and extra) persisted, one
    task per chunk is submitted on the chunk's future, on a worker that
    holds it (no graph to build or optimise): `shared` travels inside each
    task, or when large is scattered to every worker, so that a worker's
    death loses no copy that the rerun tasks need. Otherwise `shared` is
    one key of the pass's graph over X.to_delayed()."""
    import dask
    client = _client()
    array_extra = extra is not None and is_dask_array(extra)
    chunks = _persisted_chunks(X, client) if client is not None else None
    lists = ()
    if chunks is not None and extra is not None:
        lists = (_persisted_chunks(extra, client) if array_extra else list(extra),)
        if lists[0] is None:
            chunks = None
    if chunks is not None:
        index = range(len(chunks))
        firsts = [int(s) for s in starts[:-1]]
        if len(pickle.dumps(shared, protocol=pickle.HIGHEST_PROTOCOL)) > SHARED_INLINE_BYTES:
            shared = client.scatter(shared, broadcast=True, hash=False)
        keys = [f"{task.__name__.strip('_')}-{uuid.uuid4().hex}" for _ in chunks]
        pins = _spread(client, chunks, keys)
        with dask.annotate(**pins):
            futures = client.map(task, chunks, [shared] * len(chunks), index, firsts, *lists,
                                 key=keys, pure=False)
    else:
        blocks = X.to_delayed().ravel()
        if array_extra:
            extra = list(extra.to_delayed().ravel())
        ref = dask.delayed(shared, traverse=False)
        tasks = []
        for i, b in enumerate(blocks):
            args = (b, ref, i, int(starts[i])) + ((extra[i],) if extra is not None else ())
            tasks.append(dask.delayed(task, pure=False)(*args))
        if client is None:
            return list(dask.compute(*tasks))
        futures = client.compute(tasks)
    try:
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        del futures


def _spread(client, chunks, keys):
    """Annotations that place the task of each chunk (keys[i] of chunks[i])
    on a worker holding the chunk, the chunks spread as evenly as their
    copies allow (those with the fewest holders first, each to its least
    busy holder). Each chunk lives where it was persisted, and a chunk that
    a worker fetched for a task stays there too: left to the scheduler, such
    copies drew a task of one worker to another pass after pass (5 chunks on
    one worker, 3 on another). The placement is loose (another worker takes
    the task of a worker that died, or is stolen from a busy one); {} when
    some chunk has no holder (it is being made again)."""
    from dask.utils import stringify
    holders = client.who_has(chunks)
    copies = [sorted(holders.get(stringify(f.key)) or ()) for f in chunks]
    if not all(copies):
        return {}
    busy = collections.Counter()
    pin = {}
    for i in sorted(range(len(chunks)), key=lambda i: len(copies[i])):
        w = min(copies[i], key=lambda a: busy[a])
        busy[w] += 1
        pin[keys[i]] = [w]
    return {"workers": lambda key: pin[key], "allow_other_workers": True}


# ---- tasks (run on the workers) ----------------------------------------------------

def _moments_task(block, shared, index, first):
    """Count, column means and sums of squared deviations of a chunk (checked finite)."""
    x = _chunk_values(block, index, first)
    n = x.shape[0]
    if n == 0:
        return 0, np.zeros(x.shape[1]), np.zeros(x.shape[1])
    mean = x.sum(axis=0) / n
    d = x - mean
    return n, mean, (d * d).sum(axis=0)


def _statistics_task(block, shared, index, first):
    """The chunk's sufficient statistics under the pass model. The first
    pass of a fit (_moments_task) has checked every value; the library
    checks them again and refuses a value that is not finite, so the chunk
    is handed over as it is (no copy when it is C-ordered float64)."""
    pass_model, scaling, threads = shared
    x = _on_scale(block, scaling)
    try:
        return _core.chunk_statistics(pass_model, x, threads)
    except ValueError as e:
        raise ValueError(f"X chunk {index} (first row {first}): {e}") from None


def _sample_task(block, shared, index, first, count):
    """`count` rows of the chunk, chosen without replacement by a generator
    seeded from the seeds and the chunk's index, in their order."""
    seeds = shared
    x = _chunk_values(block, index, first)
    if count >= x.shape[0]:
        return x
    rng = np.random.default_rng([s % 2**32 for s in seeds] + [index])
    rows = np.sort(rng.choice(x.shape[0], size=count, replace=False))
    return x[rows]


def _start_task(block, shared, index, first, labels):
    """The chunk's sums for a pass of the library's start from a partition
    (_core.start_sums), its rows weighted by their 0-based labels."""
    request, g, scaling, threads = shared
    x = _on_scale(_chunk_values(block, index, first), scaling)
    lab = np.asarray(labels).astype(np.int64, copy=False).ravel()
    if lab.shape[0] != x.shape[0]:
        raise ValueError(f"start partition chunk {index} holds {lab.shape[0]} labels for "
                         f"{x.shape[0]} rows")
    if lab.size and (lab.min() < 0 or lab.max() >= g):
        j = int(np.nonzero((lab < 0) | (lab >= g))[0][0])
        raise ValueError(f"start partition: row {first + j} has label {lab[j]}; expected 0 to {g - 1}")
    # In blocks of rows merged in order: a sweep's products are n x g x k
    # numbers, which a whole chunk of a large array would hold at once.
    total = None
    for a in range(0, max(x.shape[0], 1), START_BLOCK):
        xb, lb = x[a:a + START_BLOCK], lab[a:a + START_BLOCK]
        w = np.zeros((xb.shape[0], g))
        w[np.arange(xb.shape[0]), lb] = 1.0
        total = _core.merge_start_sums(total, _core.start_sums(request, xb, w, g, threads))
    return total


# ---- the statistics of the data --------------------------------------------------

def _moments(X, starts):
    """n, column means and sums of squared deviations of X, merged in chunk
    order (Chan's update); checks every value is finite."""
    parts = _map_chunks(X, starts, _moments_task, None)
    n, mean, m2 = 0, None, None
    for nb, mb, m2b in parts:
        if nb == 0:
            continue
        if mean is None:
            n, mean, m2 = nb, mb.copy(), m2b.copy()
            continue
        delta = mb - mean
        total = n + nb
        mean = mean + delta * (nb / total)
        m2 = m2 + m2b + delta * delta * (n * nb / total)
        n = total
    return n, mean, m2


# ---- starts -------------------------------------------------------------------

def sample_counts(chunk_rows, size):
    """Rows to draw from each chunk: proportional to the chunk's rows, the
    remainders given to the largest fractions (ties to the earlier chunk)."""
    rows = np.asarray(chunk_rows, dtype=np.int64)
    n = int(rows.sum())
    if size >= n:
        return rows.copy()
    exact = rows * (size / n)
    counts = np.floor(exact).astype(np.int64)
    left = size - int(counts.sum())
    order = np.argsort(-(exact - counts), kind="stable")
    counts[order[:left]] += 1
    return np.minimum(counts, rows)


def draw_sample(X, size, seeds):
    """A sample of `size` rows of X (all of X when it has no more), drawn
    per chunk (see sample_counts and _sample_task); the same for the same
    seeds and chunking."""
    X, starts = _row_chunks(X)
    counts = sample_counts(X.chunks[0], size)
    parts = _map_chunks(X, starts, _sample_task, tuple(int(s) for s in seeds), extra=list(counts))
    return np.concatenate(parts, axis=0)


def partition_start(X, starts, labels, form, rules):
    """The library's start from a 0-based partition (a Dask array chunked
    as X's rows, or a numpy array of n), its passes run as tasks over X's
    chunks and merged in chunk order (_core.start_by_passes): the start the
    in-memory fit makes from the same partition. form: a model dict's form
    (g, p, q, covariance, common_d, distribution, nu_option, nu); rules:
    d_floor, variances, scaling, threads (as run_passes)."""
    if is_dask_array(labels):
        labels = labels.ravel()
    else:
        labels = np.asarray(labels).ravel()
    if labels.shape[0] != X.shape[0]:
        raise ValueError(f"start partition holds {labels.shape[0]} labels for {X.shape[0]} rows")
    if is_dask_array(labels):
        parts = labels.rechunk((X.chunks[0],))
    else:
        parts = [labels[a:b] for a, b in zip(starts[:-1], starts[1:])]
    g = form["g"]

    def run_pass(request):
        total = None
        for s in _map_chunks(X, starts, _start_task,
                             (request, g, rules["scaling"], rules["threads"]), extra=parts):
            total = _core.merge_start_sums(total, s)
        return total
    try:
        return _core.start_by_passes(form, rules["d_floor"], rules["variances"], run_pass)
    except ValueError as e:
        raise ValueError(f"start partition: {e}") from None


# ---- the fit by passes ---------------------------------------------------------

def run_passes(X, starts, model, rules, callback=None):
    """EM by passes from `model` (a model dict on the data's scale). Each
    pass gives the log-likelihood of the model it reads (the trace) and the
    statistics of the update; after the pass whose trace meets the stopping
    rule (or the last of max_iter) the update keeps B and D, as the
    in-memory fit's last iteration does. Returns that model, the trace,
    whether the rule held and the last pass's count of observations of
    density 0. rules: tol, max_iter, stopping, d_floor, variances, scaling,
    threads."""
    trace = []
    converged = False
    def rule(trace, tol):
        return _core.stopping_met(rules["stopping"], tol, trace)
    while True:
        pm = _core.pass_model(model, rules.get("path", "auto"))
        parts = _map_chunks(X, starts, _statistics_task, (pm, rules["scaling"], rules["threads"]))
        total = None
        for s in parts:
            total = _core.merge_statistics(total, s)
        llk = float(total["log_likelihood"])
        if not np.isfinite(llk):
            if not trace:
                raise ValueError("The log-likelihood of the starting values is not a finite number.")
            return evaluated, np.asarray(trace), False, zero
        trace.append(llk)
        evaluated = model
        zero = int(total.get("zero_density", 0))
        if callback is not None:
            callback(len(trace), llk)
        converged = rule(trace, rules["tol"])
        last_step = converged or len(trace) >= rules["max_iter"]
        last = _core.update_model(pm, total, rules["d_floor"], rules["variances"], not last_step,
                                  rules.get("factor_steps", 0))
        if last_step:
            return last, np.asarray(trace), converged, zero
        model = last


def _score_task(block, model, index, first):
    """The chunk's log-likelihood under model, its sums of posteriors and
    the sum of each row's log posterior of its class (the largest)."""
    x = _chunk_values(block, index, first)
    s = _core.score(model, x)
    tau = s["posteriors"]
    return float(s["log_likelihood"]), tau.sum(axis=0), float(np.log(tau.max(axis=1)).sum())


def _score_totals(X, starts, model):
    """The log-likelihood of X under model (the library's score, chunk by
    chunk, added in chunk order), the components' sums of posteriors and
    the sum of the rows' log posteriors of their classes."""
    parts = _map_chunks(X, starts, _score_task, model)
    llk, classes = 0.0, 0.0
    sizes = np.zeros(model["g"])
    for l, t, c in parts:
        llk += l
        sizes += t
        classes += c
    return llk, sizes, classes


def criteria(est, X):
    """Free parameters, BIC, AIC and ICL of est's model on the Dask array X
    from one pass of tasks (the log-likelihood and the classes' log
    posteriors summed in chunk order); X is never gathered."""
    model = est._model()
    X, starts = _row_chunks(X)
    if X.shape[1] != model["p"]:
        raise ValueError(f"X has {X.shape[1]} features, but the model is expecting "
                         f"{model['p']} features as input.")
    llk, _, classes = _score_totals(X, starts, model)
    return _core.criteria_from_sums(model, llk, classes, int(X.shape[0]))


def _flags(model, sizes, trace, converged, n, floors, varying):
    """The library's marks of a doubtful fit (see flag_text); sizes: the
    components' sums of posteriors."""
    names = []
    if not converged:
        names.append("not_converged")
    if any(now < before - 1e-9 * (abs(before) + 1.0) for before, now in zip(trace[:-1], trace[1:])):
        names.append("likelihood_fell")
    if (np.asarray(sizes) < model["q"] + 1.0).any():
        names.append("small_component")
    if floors is not None:
        d = np.asarray(model["specific_variances"])
        if (varying & (d <= floors * (1.0 + 1e-9))).any():
            names.append("at_floor")
    if not _core.identified(model["p"], model["q"]):
        names.append("not_identified")
    if _core.free_parameters(model) > n:
        names.append("overparameterised")
    return ",".join(names)


def fit(est, X, start=None, sample_size=DEFAULT_SAMPLE_SIZE, callback=None):
    """Fits est (a MixtureOfFactorAnalyzers) to the Dask array X by passes.

    start: None, the automatic search on a sample of `sample_size` rows
    (est's own in-memory fit of the sample, then the passes from its
    parameters); a partition (0-based labels, a Dask or numpy array of n);
    stored parameters (a dict of weights, means and covariances); or a model
    (a dict of weights, means, loadings, specific_variances and nu, on the
    data's scale). callback(iteration, log_likelihood) is called on the
    client after every pass. Returns est."""
    g = v.integer("n_components", est.n_components, 1)
    spec = v.fit_spec(est.get_params(), g, g)
    sample_size = v.integer("sample_size", sample_size, 2)
    X, starts = _row_chunks(X)
    n, p = int(X.shape[0]), int(X.shape[1])
    if n < 2:
        raise ValueError(f"n_samples = {n}: a mixture is fitted to at least 2 observations")
    count, mean, m2 = _moments(X, starts)
    scaling = None
    if spec["scale"]:
        sd = np.sqrt(m2 / (n - 1))
        bad = np.nonzero(~(sd > 0))[0]
        if bad.size:
            raise ValueError(f"X: column {int(bad[0]) + 1} has no positive variance, so the data "
                             "cannot be scaled (scale)")
        scaling = (mean, sd)
        variances = m2 / n / (sd * sd)
    else:
        variances = m2 / n
    varying = variances > 0
    floors = None
    if spec["d_floor"] > 0:
        fallback = variances[varying].mean() if varying.any() else 1.0
        floors = spec["d_floor"] * np.where(varying, variances, fallback)
    form = {"covariance": spec["covariance"], "common_d": spec["common_d"],
            "distribution": spec["distribution"], "nu_option": spec["nu_option"]}
    nu = np.asarray(spec["nu"] * g if len(spec["nu"]) == 1 else spec["nu"], dtype=float)
    starts_record = []
    q = spec["q"]
    rules = {"tol": spec["tol"] if spec["tol"] is not None else _core.default_tol(spec["stopping"]),
             "max_iter": spec["max_iter"], "stopping": spec["stopping"],
             "d_floor": spec["d_floor"], "variances": list(map(float, variances)),
             "scaling": scaling, "threads": spec["threads"] or 1, "path": spec.get("path", "auto"),
             # the in-memory fit's factor steps: 10 under the aitken rule, 1 under the legacy one
             "factor_steps": 1 if spec["stopping"] == "legacy" else 0}
    shape = dict(form, g=g, p=p, q=q, nu=nu if form["distribution"] == "t" else None,
                 centre=None, scale=None)
    if form["distribution"] != "t":
        shape["nu_option"] = None
    if start is None:
        if est.warm_start and hasattr(est, "weights_") and est.means_.shape == (g, p):
            model = est._model()
            model.update(centre=None, scale=None)
        else:
            model, starts_record = _sample_start(est, X, starts, sample_size, spec["seeds"],
                                                 scaling)
    elif isinstance(start, dict) and "loadings" in start:
        model = dict(shape)
        for k in ("weights", "means", "loadings", "specific_variances", "nu"):
            if k in start and start[k] is not None:
                model[k] = np.asarray(start[k], dtype=float)
    elif isinstance(start, dict):
        try:
            model = _core.start_from_parameters(
                shape, *(np.asarray(start[k], dtype=float) for k in ("weights", "means", "covariances")),
                rules["d_floor"], rules["variances"])
        except ValueError as e:
            raise ValueError(f"start parameters: {e}") from None
    else:
        model = partition_start(X, starts, start, shape, rules)
    final, trace, converged, zero = run_passes(X, starts, model, rules, callback)
    if scaling is not None:
        final = dict(final, centre=scaling[0], scale=scaling[1])
    llk, sizes, _ = _score_totals(X, starts, final)
    _set_fit(est, final, llk, trace, converged, n, p,
             _flags(final, sizes, trace, converged, n, floors, varying), starts_record)
    if zero:
        import warnings
        warnings.warn(f"{zero} observations have density 0 under every component of the last "
                      "iteration's model; they entered none of its sums.", UserWarning, stacklevel=3)
    est.labels_ = predict(est, X, "labels")
    return est


def _sample_start(est, X, starts, size, seeds, scaling):
    """The automatic search on a sample: est's own in-memory fit of the
    sample (on the data's scale when scaling), as a model dict, and its starts."""
    from sklearn.base import clone
    sample = draw_sample(X, size, seeds)
    sample = _on_scale(sample, scaling)
    sub = clone(est).set_params(scale=False, warm_start=False)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sub.fit(sample)
    model = sub._model()
    model.update(centre=None, scale=None)
    return model, sub.starts_


def _set_fit(est, m, llk, trace, converged, n, p, flags, starts_record):
    """The estimator's fitted attributes from the passes' last model."""
    import warnings
    from sklearn.exceptions import ConvergenceWarning
    est.weights_ = np.asarray(m["weights"], dtype=float)
    est.means_ = np.asarray(m["means"], dtype=float).reshape(m["g"], p)
    est.loadings_ = np.asarray(m["loadings"], dtype=float).reshape(m["g"], p, m["q"])
    est.specific_variances_ = np.asarray(m["specific_variances"], dtype=float).reshape(m["g"], p)
    est.nu_ = None if m.get("nu") is None else np.asarray(m["nu"], dtype=float)
    est.centre_ = m.get("centre")
    est.scale_ = m.get("scale")
    est._form = {"covariance": m["covariance"], "common_d": m["common_d"],
                 "distribution": m["distribution"], "nu_option": m.get("nu_option")}
    est.log_likelihood_ = float(llk)
    est.lower_bound_ = float(llk)
    est.n_iter_ = int(len(trace))
    est.converged_ = bool(converged)
    est.trace_ = trace
    est.starts_ = starts_record
    est.status_ = 0
    est.status_text_ = ""
    est.flags_ = flags
    est.n_features_in_ = p
    if hasattr(est, "feature_names_in_"):
        del est.feature_names_in_
    if not converged:
        warnings.warn(f"The fit for {m['g']} components did not converge in {len(trace)} "
                      "iterations; raise max_iter or tol.", ConvergenceWarning, stacklevel=3)


# ---- using the fitted model on a Dask array ----------------------------------------

def _score_block(block, model, what):
    x = np.ascontiguousarray(block, dtype=np.float64)
    return _core.score(model, x)[what]


def predict(est, X, what):
    """labels, posteriors or log_density of each row of the Dask array X,
    as a Dask array (lazy: one task per chunk)."""
    model = est._model()
    X, _ = _row_chunks(X)
    if X.shape[1] != model["p"]:
        raise ValueError(f"X has {X.shape[1]} features, but the model is expecting "
                         f"{model['p']} features as input.")
    if what == "posteriors":
        return X.map_blocks(_score_block, model, what, dtype=np.float64,
                            chunks=(X.chunks[0], (model["g"],)))
    dtype = np.int64 if what == "labels" else np.float64
    return X.map_blocks(_score_block, model, what, dtype=dtype, drop_axis=1)
