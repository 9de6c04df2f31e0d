"""Fits on Dask arrays: the pass functions against direct computations, the
same digits on any chunk placement, workers and threads, agreement with the
whole array in one chunk, starts, faults (a killed worker, a value that is
not finite, an interrupt) and lazy prediction."""
import json
import os
import pickle
import signal
import threading
import time

import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
import pytest

import torva
from torva import _core

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.skipif(not hasattr(_core, "chunk_statistics"),
                                reason="the library has no pass functions yet")

from torva import _dask  # noqa: E402


def groups(n=3000, seed=5):
    """n observations of 5 variables from three well separated groups."""
    rng = np.random.default_rng(seed)
    centres = np.array([[0, 0, 0, 0, 0], [4, 4, 0, -2, 1], [-3, 4, 3, 0, -2]], dtype=float)
    labels = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    z = rng.standard_normal((n, 1))
    b = np.array([[1.0, 0.5, -0.5, 0.8, 0.2]])
    return centres[labels] + z @ b + 0.5 * rng.standard_normal((n, 5)), labels


X_NP, TRUE_LABELS = groups()

CASES = [
    dict(),
    dict(common_d=True),
    dict(covariance="equal"),
    dict(distribution="t", nu_option="per_component"),
    dict(distribution="t", nu_option="common"),
    dict(distribution="t", nu_option="fixed", nu=8.0),
    dict(scale=True),
]


def estimator(**kw):
    base = dict(n_components=3, n_factors=1, random_state=1, n_random_starts=2,
                n_kmeans_starts=2, tol=1e-6)
    base.update(kw)
    return torva.MixtureOfFactorAnalyzers(**base)


def start_model(**kw):
    """A model to start the passes from: an in-memory fit of a few
    iterations, on the data's own scale."""
    est = estimator(**dict(kw, max_iter=3, scale=False))
    with warnings.catch_warnings():  # a short fit, converged or not
        warnings.simplefilter("ignore")
        est.fit(X_NP)
    m = est._model()
    return {k: m[k] for k in ("weights", "means", "loadings", "specific_variances", "nu")}


def fitted(est):
    return (est.weights_, est.means_, est.loadings_, est.specific_variances_,
            est.nu_, est.trace_, est.log_likelihood_, est.n_iter_)


def assert_identical(a, b):
    for x, y in zip(fitted(a), fitted(b)):
        if x is None:
            assert y is None
        else:
            np.testing.assert_array_equal(x, y)


# ---- the pass functions -----------------------------------------------------

def test_chunk_statistics_against_posteriors_threads_and_merging():
    est = estimator(max_iter=5)
    with warnings.catch_warnings():  # a short fit, converged or not
        warnings.simplefilter("ignore")
        est.fit(X_NP)
    m = est._model()
    pm = _core.pass_model(m)
    whole = _core.chunk_statistics(pm, X_NP, 1)
    # the same digits on any thread count
    for threads in (2, 5):
        again = _core.chunk_statistics(pm, X_NP, threads)
        for k in whole:
            np.testing.assert_array_equal(whole[k], again[k])
    # against the library's own posteriors: counts and sums about the means
    s = _core.score(m, X_NP)
    tau = s["posteriors"]
    np.testing.assert_allclose(whole["tau_sum"], tau.sum(axis=0), rtol=1e-10)
    np.testing.assert_allclose(whole["weight"], tau.sum(axis=0), rtol=1e-10)
    r1 = np.stack([(tau[:, [i]] * (X_NP - m["means"][i])).sum(axis=0) for i in range(3)])
    np.testing.assert_allclose(whole["r1"], r1, rtol=1e-9, atol=1e-9)
    r2 = np.stack([(tau[:, [i]] * (X_NP - m["means"][i]) ** 2).sum(axis=0) for i in range(3)])
    np.testing.assert_allclose(whole["r2diag"], r2, rtol=1e-10)
    np.testing.assert_allclose(whole["log_likelihood"], s["log_likelihood"], rtol=1e-6)
    assert whole["count"] == X_NP.shape[0]
    # merged halves: the whole to rounding; a merge order is a fixed sum
    a = _core.chunk_statistics(pm, X_NP[:1234], 1)
    b = _core.chunk_statistics(pm, X_NP[1234:], 1)
    merged = _core.merge_statistics(_core.merge_statistics(None, a), b)
    for k in ("tau_sum", "r1", "r2diag", "r2gamma", "log_likelihood"):
        np.testing.assert_allclose(merged[k], whole[k], rtol=1e-12, atol=1e-9)
    # what crosses the network pickles
    back = pickle.loads(pickle.dumps(merged))
    np.testing.assert_array_equal(back["r2gamma"], merged["r2gamma"])
    model2 = _core.update_model(pickle.loads(pickle.dumps(pm)), merged, 1e-3, list(X_NP.var(axis=0)))
    assert np.isclose(model2["weights"].sum(), 1.0)


def test_pass_function_errors_name_what_is_wrong():
    est = estimator(max_iter=2)
    with pytest.warns(Warning):
        est.fit(X_NP)
    pm = _core.pass_model(est._model())
    with pytest.raises(ValueError, match="X has 4 features, but the model is expecting 5"):
        _core.chunk_statistics(pm, X_NP[:, :4], 1)
    bad = dict(pm, gamma=pm["gamma"][:1])
    with pytest.raises(ValueError, match="pass model 'gamma' holds 5 values where 15 are needed"):
        _core.chunk_statistics(bad, X_NP, 1)
    m = est._model()
    m["specific_variances"] = -m["specific_variances"]
    with pytest.raises(ValueError):
        _core.pass_model(m)


def test_sample_counts_and_sample_repeat():
    assert list(_dask.sample_counts([10, 10, 10], 30)) == [10, 10, 10]
    assert list(_dask.sample_counts([10, 20, 30], 6)) == [1, 2, 3]
    c = _dask.sample_counts([7, 7, 7], 10)
    assert c.sum() == 10 and list(c) == [4, 3, 3]
    X = da.from_array(X_NP, chunks=(700, 5))
    a = _dask.draw_sample(X, 500, (1, 2, 3))
    b = _dask.draw_sample(X, 500, (1, 2, 3))
    c = _dask.draw_sample(X, 500, (1, 2, 4))
    np.testing.assert_array_equal(a, b)
    assert a.shape == (500, 5) and not np.array_equal(a, c)
    # every sampled row is a row of its chunk
    rows = {r.tobytes() for r in X_NP}
    assert all(r.tobytes() in rows for r in a)


# ---- fits on Dask's own scheduler ------------------------------------------------

@pytest.mark.parametrize("kw", CASES, ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()) or "normal")
def test_many_chunks_agree_with_one_chunk(kw):
    """The whole array in one chunk is the in-memory fit by the same passes:
    many chunks give the same iterations and the log-likelihood to 1e-10."""
    start = start_model(**{k: v for k, v in kw.items() if k != "scale"})
    # On these normal data the degrees of freedom of t components climb
    # towards their cap for thousands of iterations: 300 of them show the
    # agreement as well.
    limit = dict(max_iter=300) if kw.get("distribution") == "t" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        one = estimator(**kw, **limit).fit(da.from_array(X_NP, chunks=(X_NP.shape[0], 5)), start=start)
        many = estimator(**kw, **limit).fit(da.from_array(X_NP, chunks=(437, 5)), start=start)
    assert one.n_iter_ == many.n_iter_ and (one.converged_ or limit)
    assert abs(many.log_likelihood_ - one.log_likelihood_) <= 1e-10 * abs(one.log_likelihood_)
    np.testing.assert_allclose(many.trace_, one.trace_, rtol=1e-10)
    np.testing.assert_allclose(many.means_, one.means_, rtol=1e-8, atol=1e-8)
    # the log-likelihood reported is the library's score of the parameters reported
    assert np.isclose(one.log_likelihood_, one.score_samples(X_NP).sum(), rtol=1e-12)
    # the fit beats its start and recovers the groups
    assert one.trace_[-1] >= one.trace_[0]
    labels = one.labels_.compute()
    agree = max(np.mean(labels == perm[TRUE_LABELS]) for perm in
                (np.array(p) for p in [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]))
    assert agree > 0.95


def test_automatic_start_from_a_sample_and_lazy_prediction():
    X = da.from_array(X_NP, chunks=(600, 5))
    est = estimator().fit(X, sample_size=1500)
    again = estimator().fit(X, sample_size=1500)
    assert_identical(est, again)
    assert est.starts_ and est.converged_
    proba = est.predict_proba(X)
    dens = est.score_samples(X)
    labels = est.predict(X)
    assert all(isinstance(a, da.Array) for a in (proba, dens, labels, est.labels_))
    assert proba.shape == (X_NP.shape[0], 3) and labels.chunks[0] == X.chunks[0]
    np.testing.assert_array_equal(proba.compute(), est.predict_proba(X_NP))
    np.testing.assert_array_equal(dens.compute(), est.score_samples(X_NP))
    np.testing.assert_array_equal(labels.compute(), est.predict(X_NP))
    # columns in several chunks are put into one
    cols = estimator().fit(da.from_array(X_NP, chunks=(600, 2)), sample_size=1500)
    assert_identical(est, cols)


def test_partition_and_parameter_starts():
    X = da.from_array(X_NP, chunks=(800, 5))
    labels = da.from_array(TRUE_LABELS, chunks=400)
    a = estimator().fit(X, start=labels)
    w = np.bincount(TRUE_LABELS) / len(TRUE_LABELS)
    means = np.stack([X_NP[TRUE_LABELS == i].mean(axis=0) for i in range(3)])
    covs = np.stack([np.cov(X_NP[TRUE_LABELS == i].T, bias=True) for i in range(3)])
    b = estimator().fit(X, start={"weights": w, "means": means, "covariances": covs})
    assert a.n_iter_ == b.n_iter_
    np.testing.assert_allclose(a.trace_, b.trace_, rtol=1e-10)
    # in memory too, the partition's moments as stored parameters are that partition
    c = estimator().fit(X_NP, start=TRUE_LABELS)
    d = estimator().fit(X_NP, start={"weights": w, "means": means, "covariances": covs})
    assert c.n_iter_ == d.n_iter_
    np.testing.assert_allclose(d.trace_, c.trace_, rtol=1e-10)
    with pytest.raises(ValueError, match="start partition: row 7 has label 3; expected 0 to 2"):
        bad = TRUE_LABELS.copy()
        bad[7] = 3
        estimator().fit(X, start=da.from_array(bad, chunks=500))


START_CASES = [
    dict(),
    dict(common_d=True),
    dict(covariance="equal"),
    dict(scale=True),
    dict(distribution="t", nu_option="moments"),
    dict(distribution="t", nu_option="fixed", nu=8.0),
]


@pytest.mark.parametrize("path", ["low-rank", "auto"])
@pytest.mark.parametrize("kw", START_CASES, ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()) or "normal")
def test_a_partition_start_is_the_in_memory_fits_own(kw, path):
    """From the same partition, the fit by passes over many chunks is the
    in-memory estimator's fit by the same iteration (low-rank, or at this
    small p under "auto" the dense one): the same start, the same
    iterations, the log-likelihood to 1e-10."""
    limit = dict(max_iter=60) if kw.get("distribution") == "t" else {}
    memory_path = "low-rank" if path == "low-rank" else "dense"
    assert _core.dense_passes(5, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        # The passes iterate plainly: the in-memory fit without acceleration.
        memory = estimator(path=memory_path, acceleration="none", **kw, **limit).fit(X_NP, start=TRUE_LABELS)
        passes = estimator(path=path, **kw, **limit).fit(da.from_array(X_NP, chunks=(437, 5)),
                                                         start=da.from_array(TRUE_LABELS, chunks=400))
    assert passes.n_iter_ == memory.n_iter_
    np.testing.assert_allclose(passes.trace_, memory.trace_, rtol=1e-10)
    assert abs(passes.log_likelihood_ - memory.log_likelihood_) <= 1e-10 * abs(memory.log_likelihood_)
    for a, b in ((passes.means_, memory.means_), (passes.loadings_, memory.loadings_),
                 (passes.specific_variances_, memory.specific_variances_)):
        np.testing.assert_allclose(a, b, rtol=1e-8, atol=1e-10)


def test_a_partition_start_summed_in_blocks_of_a_chunk(monkeypatch):
    """A chunk's start sums formed block by block (as for chunks of a large
    array) give the same fit."""
    X = da.from_array(X_NP, chunks=(1500, 5))
    labels = da.from_array(TRUE_LABELS, chunks=1500)
    whole = estimator().fit(X, start=labels)
    monkeypatch.setattr(_dask, "START_BLOCK", 256)
    blocks = estimator().fit(X, start=labels)
    assert blocks.n_iter_ == whole.n_iter_
    np.testing.assert_allclose(blocks.trace_, whole.trace_, rtol=1e-12)


def test_start_errors_name_the_start():
    X = da.from_array(X_NP, chunks=(800, 5))
    empty = np.where(TRUE_LABELS == 2, 0, TRUE_LABELS)
    with pytest.raises(ValueError, match="start partition: .*component 3 of the start has no members"):
        estimator().fit(X, start=empty)
    with pytest.raises(ValueError, match="start partition holds 10 labels for 3000 rows"):
        estimator().fit(X, start=TRUE_LABELS[:10])
    with pytest.raises(ValueError, match="start parameters: .*covariances"):
        estimator().fit(X, start={"weights": [0.5, 0.3, 0.2], "means": np.zeros((3, 5)),
                                  "covariances": np.eye(5)})
    with pytest.raises(ValueError, match="start: .*label"):
        estimator().fit(X_NP, start=np.full(X_NP.shape[0], 3))


@pytest.mark.parametrize("kw", [dict(), dict(distribution="t"), dict(scale=True)],
                         ids=["normal", "t", "scale"])
def test_criteria_of_a_dask_array_are_the_in_memory_ones(kw):
    """bic, aic and icl of a Dask array come from a pass of tasks (nothing
    gathered) and agree with the in-memory values on the same rows."""
    est = estimator(**kw, max_iter=20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est.fit(X_NP)
    X = da.from_array(X_NP, chunks=(437, 5))
    for name in ("bic", "aic", "icl"):
        lazy, memory = getattr(est, name)(X), getattr(est, name)(X_NP)
        assert isinstance(lazy, float)
        assert abs(lazy - memory) <= 1e-10 * abs(memory), name
    # the classification term is there: ICL above BIC on overlapping groups
    assert est.icl(X) > est.bic(X)
    with pytest.raises(ValueError, match="X has 4 features, but the model is expecting 5"):
        est.bic(X[:, :4])


def test_options_for_dask_arrays_refused_for_numpy():
    with pytest.raises(TypeError, match="fit got options for Dask arrays \\(sample_size\\)"):
        estimator().fit(X_NP, sample_size=10)


# ---- on a cluster of worker processes -------------------------------------------

@pytest.fixture(scope="module")
def clusters():
    """Clusters of 1 and 3 worker processes (shut down at the end)."""
    made = {}

    def get(n, threads=1):
        if (n, threads) not in made:
            c = distributed.LocalCluster(n_workers=n, threads_per_worker=threads, processes=True,
                                         memory_limit="400MB", dashboard_address=":0")
            made[(n, threads)] = (c, distributed.Client(c, set_as_default=False))
        return made[(n, threads)]

    yield get
    for c, client in made.values():
        client.close()
        c.close()


def on(client, f):
    with client.as_current():
        return f()


def persisted(client, *arrays):
    """The arrays persisted on client's workers, once their chunks are there."""
    out = client.persist(list(arrays))
    on(client, lambda: distributed.wait(out))
    return out


def test_identical_on_one_and_three_workers_and_threads(clusters, monkeypatch):
    X = da.from_array(X_NP, chunks=(500, 5))
    start = start_model(distribution="t")
    local = estimator(distribution="t").fit(X, start=start)
    for n, threads in ((1, 1), (3, 1), (3, 2)):
        _, client = clusters(n, threads)
        est = on(client, lambda: estimator(distribution="t", n_jobs=threads).fit(X, start=start))
        assert_identical(local, est)
    _, client = clusters(3)
    auto = on(client, lambda: estimator().fit(X, sample_size=1000))
    assert_identical(auto, estimator().fit(X, sample_size=1000))
    # X (and a start partition) persisted on the workers: each pass's tasks
    # run on the chunks where they live, with the same digits
    labels = da.from_array(TRUE_LABELS, chunks=500)
    from_labels = estimator().fit(X, start=labels)
    for n, threads in ((1, 1), (3, 1), (3, 2)):
        _, client = clusters(n, threads)
        Xp, lp = persisted(client, X, labels)
        assert _dask._persisted_chunks(Xp, client) is not None
        assert_identical(local, on(client, lambda: estimator(distribution="t", n_jobs=threads).fit(Xp, start=start)))
        assert_identical(from_labels, on(client, lambda: estimator().fit(Xp, start=lp)))
    # a pass model too large to travel inside the tasks is scattered to every worker
    monkeypatch.setattr(_dask, "SHARED_INLINE_BYTES", 0)
    assert_identical(from_labels, on(client, lambda: estimator().fit(Xp, start=lp)))


@pytest.mark.parametrize("persist", [False, True], ids=["graph", "persisted"])
def test_a_worker_killed_mid_fit_gives_the_same_result(clusters, persist):
    """The killed worker's tasks rerun elsewhere; persisted, the chunks it
    held are made again from their graph."""
    X = da.from_array(X_NP, chunks=(300, 5))
    start = start_model()
    cluster, client = clusters(3)
    if persist:
        X, = persisted(client, X)
    quiet = on(client, lambda: estimator().fit(X, start=start))
    killed = []

    def kill(iteration, llk):
        if iteration == 3 and not killed:
            worker = next(iter(cluster.workers.values()))
            pid = worker.process.process.pid
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
    faulty = on(client, lambda: estimator().fit(X, start=start, callback=kill))
    assert killed
    assert_identical(quiet, faulty)
    client.wait_for_workers(3, timeout=60)


def test_a_value_not_finite_names_chunk_and_row(clusters):
    bad = X_NP.copy()
    bad[1234, 2] = np.nan
    X = da.from_array(bad, chunks=(500, 5))
    _, client = clusters(3)
    est = estimator()
    with pytest.raises(ValueError, match=r"X chunk 2 \(rows 1000 to 1499\) contains NaN at row "
                                         r"1234 \(row 234 of the chunk\), column 2; nothing was fitted"):
        on(client, lambda: est.fit(X))
    assert not hasattr(est, "weights_")
    bad[1234, 2] = np.inf
    with pytest.raises(ValueError, match="contains infinity at row 1234"):
        estimator().fit(da.from_array(bad, chunks=(500, 5)))


def _slow(block):
    time.sleep(0.4)
    return block


class _SlowRows(np.ndarray):
    """A chunk on which every arithmetic takes 0.4 s."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        time.sleep(0.4)
        return getattr(ufunc, method)(*(np.asarray(a) for a in inputs), **kwargs)


def _as_slow(block):
    return block.view(_SlowRows)


@pytest.mark.parametrize("persist", [False, True], ids=["graph", "persisted"])
def test_an_interrupt_cancels_the_tasks_and_leaves_the_cluster_usable(clusters, persist):
    _, client = clusters(3)
    start = start_model()
    if persist:
        # chunks that a pass under scale takes 0.4 s on ((x - centre) / scale)
        X, = persisted(client, da.from_array(X_NP, chunks=(300, 5)).map_blocks(
            _as_slow, dtype=float, meta=np.empty((0, 5))))
        fit = dict(scale=True)
    else:
        X = da.from_array(X_NP, chunks=(300, 5)).map_blocks(_slow, dtype=float)
        fit = {}
    timer = threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            on(client, lambda: estimator(max_iter=200, **fit).fit(X, start=start))
    finally:
        timer.cancel()
    # nothing of the fit is left running; the next fit is the usual one
    deadline = time.time() + 20
    while any(client.processing().values()) and time.time() < deadline:
        time.sleep(0.1)
    assert not any(client.processing().values())
    Xq = da.from_array(X_NP, chunks=(300, 5))
    assert_identical(on(client, lambda: estimator().fit(Xq, start=start)),
                     estimator().fit(Xq, start=start))


def test_command_line_module_fits_a_zarr_store_and_an_npy_stack(tmp_path):
    from torva import dask_fit
    X = da.from_array(X_NP, chunks=(1000, 5))
    da.to_zarr(X, str(tmp_path / "x.zarr"))
    da.to_npy_stack(str(tmp_path / "stack"), X)
    opts = {"n_components": 3, "random_state": 1, "n_random_starts": 2, "n_kmeans_starts": 2}
    outs = []
    for data in ("x.zarr", "stack"):
        out = tmp_path / f"out-{data}"
        rc = dask_fit.main([json.dumps({"scheduler": "local:2", "data": str(tmp_path / data),
                                        "out": str(out), "options": opts, "sample_size": 1000})])
        assert rc == 0
        outs.append(json.loads((out / "results.json").read_text()))
        rows = (out / "assignments.csv").read_text().splitlines()
        assert rows[0] == "row,component" and len(rows) == X_NP.shape[0] + 1
    assert outs[0]["log_likelihood"] == outs[1]["log_likelihood"]
    assert outs[0]["trace"] == outs[1]["trace"]


def test_command_line_module_errors_are_one_line(capsys, tmp_path):
    from torva import dask_fit
    assert dask_fit.main([json.dumps({"scheduler": "local:x", "data": "d", "out": "o"})]) == 2
    assert capsys.readouterr().err == ("torva.dask_fit: scheduler: expected local:N with N at "
                                       "least 1; got 'local:x'\n")
    assert dask_fit.main([json.dumps({"scheduler": "local:1", "out": "o"})]) == 2
    assert "request: 'data' is missing" in capsys.readouterr().err
