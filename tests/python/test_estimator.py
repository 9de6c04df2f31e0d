"""The estimator: scikit-learn's conventions, its inputs and its errors."""
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import torva
from torva import MixtureOfFactorAnalyzers as MFA
from torva import _core

@parametrize_with_checks([MFA(), MFA(distribution="t"),
                          MFA(2, n_factors=2, covariance="equal", scale=True)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


QUICK = dict(n_random_starts=3, n_kmeans_starts=3, random_state=(1, 2, 3))


def fitted_values(est):
    return [est.weights_, est.means_, est.loadings_, est.specific_variances_, est.trace_]


def assert_same_fit(a, b, what=""):
    for x, y in zip(fitted_values(a), fitted_values(b)):
        np.testing.assert_array_equal(x, y, err_msg=what)


def with_value(X, value, row=3, column=1):
    X = X.copy()
    X[row, column] = value
    return X


def with_missing_count(X):
    frame = pd.DataFrame(X, columns=list("abcd"))
    frame["b"] = pd.array(np.round(X[:, 1] * 100).astype(int), dtype="Int64")
    frame.loc[3, "b"] = pd.NA
    return frame


BAD_DATA = [
    ("NaN", lambda X: with_value(X, np.nan), r"Input X contains NaN \(row 3, column 1\)"),
    ("infinity", lambda X: with_value(X, np.inf), r"Input X contains infinity \(row 3, column 1\)"),
    ("minus infinity", lambda X: with_value(X, -np.inf, 0, 0),
     r"Input X contains infinity \(row 0, column 0\)"),
    ("NaN in float32", lambda X: with_value(X, np.nan).astype(np.float32), r"contains NaN"),
    ("NaN in a DataFrame", lambda X: pd.DataFrame(with_value(X, np.nan)), r"contains NaN"),
    ("pandas' missing value", lambda X: with_missing_count(X),
     r"Input X contains NaN \(row 3, column 1\)"),
    ("a column of text in a DataFrame",
     lambda X: pd.DataFrame(X, columns=list("abcd")).assign(kind="a"),
     r"X must hold numbers: column 'kind' \(object\) does not"),
    ("one column of values", lambda X: X[:, 0], r"Expected 2D array for X, got 1D array"),
    ("a stack of matrices", lambda X: X[None], r"got 3D array"),
    ("no columns", lambda X: X[:, :0], r"0 feature\(s\) \(shape=\(150, 0\)\)"),
    ("no rows", lambda X: X[:0], r"0 sample\(s\)"),
    ("one row", lambda X: X[:1], r"n_samples = 1"),
    ("complex numbers", lambda X: X.astype(complex), r"Complex data not supported"),
    ("text", lambda X: np.array([["1", "x"], ["2", "3"]]), r"X must hold numbers"),
]


@pytest.mark.parametrize("case,make,message", BAD_DATA, ids=[c[0] for c in BAD_DATA])
def test_bad_data_is_a_value_error_naming_it(three_groups, case, make, message):
    with pytest.raises(ValueError, match=message):
        MFA(2, **QUICK).fit(make(three_groups))


def test_bad_data_at_prediction(three_groups):
    est = MFA(2, **QUICK).fit(three_groups)
    for method in ("predict", "predict_proba", "score_samples", "transform", "bic"):
        with pytest.raises(ValueError, match=r"X has 3 features, but MixtureOfFactorAnalyzers "
                                             r"is expecting 4 features"):
            getattr(est, method)(three_groups[:, :3])
        with pytest.raises(ValueError, match=r"Input X contains NaN \(row 3, column 1\)"):
            getattr(est, method)(with_value(three_groups, np.nan))
    with pytest.raises(TypeError, match="sparse"):
        import scipy.sparse
        est.predict(scipy.sparse.csr_matrix(three_groups))


BAD_SETTINGS = [
    (dict(n_components=0), r"n_components: expected at least 1 component, got 0"),
    (dict(n_components=2.5), r"n_components must be an integer; got 2.5"),
    (dict(n_factors=0), r"n_factors: expected at least 1 factor, got 0"),
    (dict(covariance="diagonal"), r"covariance must be one of 'unrestricted', 'equal'"),
    (dict(distribution="cauchy"), r"distribution must be one of 'normal', 't'"),
    (dict(distribution="t", nu_option="guess"), r"nu_option must be one of"),
    (dict(distribution="t", nu=-1.0), r"nu: value 1 is not a finite number above 0"),
    (dict(n_components=2, distribution="t", nu=[5, 6, 7]),
     r"nu: expected 1 value or one per component of the largest g \(2\), got 3"),
    (dict(subsample=150), r"subsample: expected a percentage above 0 and at most 100"),
    (dict(tol=0), r"tol: expected a finite number above 0"),
    (dict(max_iter=0), r"max_iter: expected at least 1 iteration, got 0"),
    (dict(n_random_starts=2**31), r"n_random_starts must be at most 2147483647; got 2147483648"),
    (dict(loadings_init="pca"), r"loadings_init must be one of 'eigen', 'random'"),
    (dict(random_state=(1, 2)), r"random_state must be None, an integer, a numpy RandomState "
                                r"or three integer seeds; got \(1, 2\)"),
    (dict(random_state="seed"), r"random_state must be"),
    (dict(random_state=(5, 7, 99999999)),
     r"random_state: seed 3 must lie in 0 to 30322, got 99999999"),
    (dict(n_jobs=0), r"n_jobs must not be 0"),
    (dict(common_d="yes"), r"common_d must be True or False"),
]


@pytest.mark.parametrize("params,message", BAD_SETTINGS, ids=[str(p) for p, _ in BAD_SETTINGS])
def test_bad_settings_are_value_errors_naming_them(three_groups, params, message):
    with pytest.raises(ValueError, match=message):
        MFA(**dict(QUICK, **params)).fit(three_groups)


@pytest.mark.parametrize("random,kmeans,want", [(0, 3, (0, 3)), (1, None, (1, 12)), (None, 0, (12, 0))])
def test_start_counts_given_run_exactly_and_none_grows_with_g(three_groups, random, kmeans, want):
    # g = 6: a count given runs exactly (below 2 g too); None is the
    # library's default, 10 grown to 2 g.
    est = MFA(6, n_random_starts=random, n_kmeans_starts=kmeans, random_state=(1, 2, 3), max_iter=3)
    est.fit(three_groups)
    kinds = [s["kind"] for s in est.starts_]
    assert (kinds.count("random"), kinds.count("kmeans")) == want


def test_any_layout_and_real_dtype_gives_the_same_fit(three_groups):
    X = three_groups
    reference = MFA(3, **QUICK).fit(X)
    wide = np.repeat(X, 2, axis=1)
    same_values = {
        "Fortran order": np.asfortranarray(X),
        "every other column": wide[:, ::2],
        "reversed rows twice": X[::-1][::-1],
        "big-endian": X.astype(">f8"),
        "long double": X.astype(np.longdouble),
        "DataFrame": pd.DataFrame(X, columns=list("abcd")),
        "read-only": np.frombuffer(X.tobytes(), dtype=np.float64).reshape(X.shape),
        "nested lists": X.tolist(),
    }
    for name, data in same_values.items():
        assert_same_fit(reference, MFA(3, **QUICK).fit(data), name)
    single = X.astype(np.float32)
    assert_same_fit(MFA(3, **QUICK).fit(single.astype(np.float64)), MFA(3, **QUICK).fit(single))
    integers = np.round(X * 100).astype(np.int32)
    assert_same_fit(MFA(3, **QUICK).fit(integers.astype(np.float64)), MFA(3, **QUICK).fit(integers))


def test_dataframe_column_names_are_kept(three_groups):
    frame = pd.DataFrame(three_groups, columns=["sepal", "petal", "stem", "leaf"])
    est = MFA(2, **QUICK).fit(frame)
    assert list(est.feature_names_in_) == ["sepal", "petal", "stem", "leaf"]
    np.testing.assert_array_equal(est.predict(frame), est.labels_)
    with pytest.raises(ValueError, match="Feature names unseen at fit time:\n- root"):
        est.predict(frame.rename(columns={"leaf": "root"}))


def test_fitted_attributes(three_groups):
    X = three_groups
    n, p = X.shape
    est = MFA(3, n_factors=2, **QUICK).fit(X)
    g, q = 3, 2
    assert est.weights_.shape == (g,) and est.means_.shape == (g, p)
    assert est.loadings_.shape == (g, p, q) and est.specific_variances_.shape == (g, p)
    assert est.covariances_.shape == (g, p, p) and est.nu_ is None
    assert est.converged_ and est.status_ == 0 and est.n_iter_ == len(est.trace_) >= 11
    assert est.log_likelihood_ == pytest.approx(est.trace_[-1], rel=1e-6)
    assert est.lower_bound_ == est.log_likelihood_
    plain = dict(QUICK, acceleration="none")  # a tighter tolerance costs plain iterations
    assert MFA(3, n_factors=2, **dict(plain, tol=1e-6)).fit(X).n_iter_ > MFA(3, n_factors=2, **plain).fit(X).n_iter_
    assert abs(est.weights_.sum() - 1.0) < 1e-12
    b, d = est.loadings_, est.specific_variances_
    np.testing.assert_allclose(est.covariances_,
                               np.einsum("ipq,irq->ipr", b, b) + np.stack([np.diag(x) for x in d]),
                               rtol=1e-12)
    assert len(est.starts_) == 6 and {s["kind"] for s in est.starts_} == {"random", "kmeans"}  # the 3 of each kind asked
    np.testing.assert_array_equal(est.predict(X), est.labels_)
    assert est.labels_.dtype == np.int64 and set(est.labels_) == {0, 1, 2}
    proba = est.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    # The fit's log-likelihood is that of its final parameters, which the
    # scores evaluate afresh.
    assert est.score(X) == pytest.approx(est.log_likelihood_ / n, rel=1e-12)
    logl = np.sum(est.score_samples(X))
    k = est.n_parameters()
    # A covariance counts as the full one it equals beyond the bound.
    assert k == (g - 1) + g * p + g * min(p * q - q * (q - 1) // 2 + p, p * (p + 1) // 2)
    assert est.bic(X) == pytest.approx(-2 * logl + k * np.log(n), rel=1e-12)
    assert est.aic(X) == pytest.approx(-2 * logl + 2 * k, rel=1e-12)
    assert est.icl(X) >= est.bic(X)
    assert est.transform(X).shape == (n, q)
    np.testing.assert_array_equal(est.fit_predict(X), est.labels_)


def test_sample_follows_the_seeds(three_groups):
    est = MFA(3, **QUICK).fit(three_groups)
    X1, y1 = est.sample(500)
    X2, y2 = est.sample(500)
    assert X1.shape == (500, 4) and y1.shape == (500,)
    np.testing.assert_array_equal(X1, X2)
    np.testing.assert_array_equal(y1, y2)
    assert set(y1) <= {0, 1, 2}
    X3, _ = clone(est).set_params(random_state=5).fit(three_groups).sample(500)
    assert not np.array_equal(X1, X3)
    with pytest.raises(ValueError, match="n_samples: expected at least 1 observation, got 0"):
        est.sample(0)
    with pytest.raises(ValueError, match="n_samples must be at most 2147483647"):
        est.sample(10**12)
    with pytest.raises(ValueError, match="random_state: seed 2 must lie in 0 to 30306, got 30307"):
        est.set_params(random_state=(1, 30307, 3)).sample(5)


def test_scaled_fit_scores_data_in_its_own_units(three_groups):
    X = three_groups * [1.0, 10.0, 100.0, 1000.0] + [0.0, 5.0, -50.0, 500.0]
    est = MFA(3, scale=True, **QUICK).fit(X)
    np.testing.assert_allclose(est.centre_, X.mean(axis=0), rtol=1e-12)
    assert est.scale_.shape == (4,)
    np.testing.assert_array_equal(est.predict(X), est.labels_)
    sample, _ = est.sample(20000)
    np.testing.assert_allclose(sample.mean(axis=0), X.mean(axis=0), atol=0.05 * X.std(axis=0).max())
    unscaled = MFA(3, **QUICK).fit(X)
    assert unscaled.centre_ is None and unscaled.scale_ is None


def test_t_components(outliers):
    est = MFA(2, distribution="t", nu=10.0, **QUICK).fit(outliers)
    assert est.nu_.shape == (2,) and np.all(est.nu_ > 0)
    fixed = MFA(2, distribution="t", nu=[4.0, 6.0], nu_option="fixed", **QUICK).fit(outliers)
    np.testing.assert_array_equal(fixed.nu_, [4.0, 6.0])


def test_random_state_integer_means_its_three_seeds(three_groups):
    seeds = tuple(_core.seeds_from(7))
    assert len(seeds) == 3 and seeds == tuple(_core.seeds_from(7))
    assert_same_fit(MFA(3, **dict(QUICK, random_state=7)).fit(three_groups),
                    MFA(3, **dict(QUICK, random_state=seeds)).fit(three_groups))
    rs = MFA(3, **dict(QUICK, random_state=np.random.RandomState(0))).fit(three_groups)
    assert rs.converged_


def test_threads_do_not_change_the_result(three_groups):
    X = np.tile(three_groups, (40, 1)) + np.repeat(np.arange(40), 150)[:, None] * 1e-3
    one = MFA(3, n_jobs=1, **QUICK).fit(X)
    for n_jobs in (4, 7, None):
        assert_same_fit(one, MFA(3, n_jobs=n_jobs, **QUICK).fit(X))


def test_fit_releases_the_gil(three_groups, monkeypatch):
    # A counter thread runs while the engine fits; it counts only while the
    # call is inside the engine. Holding the lock there, the engine would
    # leave it at most a switch interval or two at each end of the call.
    X = np.tile(three_groups, (100, 1)) + np.repeat(np.arange(100), 150)[:, None] * 1e-3
    inside, done, ticks = threading.Event(), threading.Event(), [0, 0]
    engine_fit = _core.fit

    def fit(*args):
        inside.set()
        try:
            return engine_fit(*args)
        finally:
            inside.clear()

    def count():
        while not done.is_set():
            ticks[inside.is_set()] += 1

    monkeypatch.setattr(_core, "fit", fit)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        time.sleep(0.05)
        start = time.perf_counter()
        ticks_before = ticks[0]
        time.sleep(0.05)
        rate = (ticks[0] - ticks_before) / (time.perf_counter() - start)  # ticks per second
        MFA(3, n_jobs=1, **QUICK).fit(X)
    finally:
        done.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert ticks[1] > 0.02 * rate, (ticks, rate)


# A child interpreter interrupts itself (SIGINT, as Ctrl-C) half a second
# into a run that would take hours; the engine ends it at its next start or
# iteration and the caller sees KeyboardInterrupt, after which the module
# still fits.
INTERRUPTED_RUN = """
import os, signal, sys, threading
import numpy as np, torva
X = np.random.default_rng(1).normal(size=(2000, 4))
est = torva.MixtureOfFactorAnalyzers(3, n_random_starts=10**6, n_kmeans_starts=0, n_jobs=1)
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    {call}
except KeyboardInterrupt:
    torva.MixtureOfFactorAnalyzers(2, n_random_starts=2, n_kmeans_starts=2).fit(X[:200])
    print("interrupted")
"""


@pytest.mark.parametrize("call", ["est.fit(X)",
                                  "torva.bootstrap_lrt(X[:300], 1, n_replications=5, "
                                  "n_random_starts=10**6, n_kmeans_starts=0, n_jobs=1)"])
def test_ctrl_c_ends_a_long_run(call):
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_RUN.format(call=call)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "interrupted"


def test_fits_on_several_threads_at_once(three_groups, outliers):
    jobs = [(three_groups, dict(n_components=g, **QUICK)) for g in (2, 3, 4)]
    jobs += [(outliers, dict(n_components=2, distribution="t", **QUICK))] * 2
    alone = [MFA(**params).fit(X) for X, params in jobs]
    together = [MFA(**params) for _, params in jobs]
    threads = [threading.Thread(target=est.fit, args=(X,)) for est, (X, _) in zip(together, jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        assert_same_fit(a, b)


def test_clone_gridsearch_and_pipeline(three_groups):
    est = MFA(2, n_factors=1, **QUICK)
    twin = clone(est)
    assert twin.get_params() == est.get_params() and not hasattr(twin, "weights_")
    search = GridSearchCV(MFA(**QUICK), {"n_components": [1, 2, 3]}, cv=3).fit(three_groups)
    assert search.best_params_["n_components"] in (1, 2, 3)
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    assert search.best_estimator_.means_.shape[0] == search.best_params_["n_components"]
    pipe = Pipeline([("scale", StandardScaler()), ("mfa", MFA(3, **QUICK))]).fit(three_groups)
    direct = MFA(3, **QUICK).fit(StandardScaler().fit_transform(three_groups))
    np.testing.assert_array_equal(pipe.predict(three_groups), direct.labels_)
    np.testing.assert_array_equal(pipe.named_steps["mfa"].means_, direct.means_)


def test_package_exports():
    assert set(torva.__all__) >= {"MixtureOfFactorAnalyzers", "select", "bootstrap_lrt"}
    assert re.fullmatch(r"\d+\.\d+\.\d+", torva.__version__)


def test_warm_start_starts_from_the_previous_fit(three_groups):
    est = MFA(3, warm_start=True, **QUICK).fit(three_groups)
    first = est.log_likelihood_
    # The refit starts from the fitted parameters (no start search) and comes
    # back to the same maximum.
    est.fit(three_groups)
    assert est.starts_ == []
    assert est.log_likelihood_ == pytest.approx(first, abs=1e-3)
    # A shape the previous fit does not have cannot start from it: the search runs.
    est.set_params(n_components=2)
    assert len(est.fit(three_groups).starts_) > 0


# Six observations at three distinct points: no start of three components is
# accepted without a floor on D.
THREE_POINTS = np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 1.0], [1.0, 1.0], [2.0, 0.0], [2.0, 0.0]])


def test_a_fit_without_a_model_or_not_converged(three_groups):
    with pytest.raises(ValueError, match="No starting solution was accepted for 3 components"):
        MFA(3, random_state=1, d_floor=0.0).fit(THREE_POINTS)
    with pytest.warns(ConvergenceWarning, match="did not converge in 12 iterations"):
        est = MFA(3, n_factors=2, max_iter=12, tol=1e-8, random_state=1).fit(three_groups)
    assert not est.converged_ and est.n_iter_ == 12


def test_a_fit_that_ended_without_results(three_groups, monkeypatch):
    # As the engine gives a fit whose component lost all its points.
    engine_fit = _core.fit

    def fit(*args):
        result = engine_fit(*args)
        result["fits"][0].update(status=22, status_text="no points allocated to a component",
                                 posteriors=None, log_likelihood=float("nan"))
        return result

    monkeypatch.setattr(_core, "fit", fit)
    with pytest.raises(ValueError, match=r"The fit for 2 components ended without results "
                                         r"\(status 22: no points allocated to a component\)"):
        MFA(2, **QUICK).fit(three_groups)


def test_many_variables_keep_no_p_by_p_matrix():
    # On the low-rank path (p = 400 > 150 + 10 q) the fitted estimator holds
    # g p q loadings, not g p^2 covariances: covariances_ is formed on
    # access, and neither the estimator's attributes nor its pickle hold a
    # p x p array.
    import pickle
    rng = np.random.default_rng(4)
    n, p, g, q = 120, 400, 2, 2
    X = rng.standard_normal((n, p)) + np.repeat([[0.0], [1.0]], n // 2, axis=0)
    est = MFA(g, n_factors=q, max_iter=30, **QUICK).fit(X)
    assert est.path_ == "low-rank"
    assert "covariances_" not in vars(est)

    def arrays(value):
        if isinstance(value, np.ndarray):
            yield value
        elif isinstance(value, dict):
            for v in value.values():
                yield from arrays(v)
        elif isinstance(value, (list, tuple)):
            for v in value:
                yield from arrays(v)

    assert max(a.size for a in arrays(vars(est))) < p * p
    assert len(pickle.dumps(est)) < 8 * g * p * p / 10
    cov = est.covariances_
    assert cov.shape == (g, p, p)
    b, d = est.loadings_, est.specific_variances_
    np.testing.assert_allclose(cov[1], b[1] @ b[1].T + np.diag(d[1]), rtol=1e-12, atol=1e-14)
