"""The faults of issue 24 through the Python package: a failed or
interrupted refit, seeds and starts refused in the estimator's terms, far
values, storage that cannot be had, many factors, library inputs checked as
a model file is, and a run folder mixing two runs refused by the plot."""
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import torva
from torva import _core
from torva.plot.__main__ import main as plot_main

from conftest import BINARY

MFA = torva.MixtureOfFactorAnalyzers
QUICK = dict(n_random_starts=3, n_kmeans_starts=3, random_state=(1, 2, 3))
# Data the engine refuses once the estimator has taken their shape.
NOT_FINITE = np.array([[0.0, 0.0], [1.0, np.nan], [1.0, 1.0], [2.0, 0.0], [2.0, 1.0], [0.0, 1.0]])


def fitted_state(est):
    return {k: v for k, v in vars(est).items() if k.endswith("_")}


def test_a_failed_refit_leaves_the_estimator_as_it_was(three_groups):
    est = MFA(3, **QUICK).fit(three_groups)
    before = fitted_state(est)
    labels = est.predict(three_groups)
    with pytest.raises(ValueError, match=r"Input X contains NaN \(row 1, column 1\)"):
        est.fit(NOT_FINITE)
    assert fitted_state(est).keys() == before.keys()
    assert est.n_features_in_ == 4
    np.testing.assert_array_equal(est.means_, before["means_"])
    np.testing.assert_array_equal(est.predict(three_groups), labels)
    # A first fit that fails leaves no fitted state.
    fresh = MFA(3, **QUICK)
    with pytest.raises(ValueError):
        fresh.fit(NOT_FINITE)
    assert not hasattr(fresh, "n_features_in_")
    with pytest.raises(NotFittedError):
        fresh.predict(NOT_FINITE[:1])


INTERRUPTED_REFIT = """
import os, signal, threading
import numpy as np, torva
X = np.loadtxt({data!r})
est = torva.MixtureOfFactorAnalyzers(3, n_random_starts=3, n_kmeans_starts=3, random_state=1).fit(X)
labels = est.predict(X)
other = np.random.default_rng(1).normal(size=(2000, 2))
est.set_params(n_random_starts=10**6, n_kmeans_starts=0, n_jobs=1)
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    est.fit(other)
except KeyboardInterrupt:
    assert est.n_features_in_ == 4 and est.means_.shape == (3, 4)
    assert (est.predict(X) == labels).all()
    print("kept")
"""


def test_an_interrupted_refit_leaves_the_estimator_as_it_was():
    from conftest import EXAMPLES
    child = subprocess.run([sys.executable, "-c",
                            INTERRUPTED_REFIT.format(data=str(EXAMPLES / "three_groups.dat"))],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "kept"


@pytest.mark.parametrize("params,message", [
    (dict(random_state=(2**40, 1, 1)), r"random_state must be at most 2147483647; got 1099511627776"),
    (dict(random_state=(99999, 1, 1)), r"random_state: seed 1 must lie in 0 to 30268, got 99999"),
    (dict(random_state=(1, -2, 3)), r"random_state: seed 2 must lie in 0 to 30306, got -2"),
    (dict(random_state=(1, 2, 2**70)), r"random_state must be at most 2147483647; got 1180591620717411303424"),
    (dict(n_random_starts=0, n_kmeans_starts=0),
     r"n_random_starts: the automatic start needs at least one random or k-means start"),
    (dict(n_random_starts=2**31 - 1, n_kmeans_starts=1),
     r"n_random_starts: 2147483647 random and 1 k-means starts are 2147483648 in all; at most 2147483647"),
])
def test_settings_refused_in_the_estimators_terms(three_groups, params, message):
    with pytest.raises(ValueError, match=message):
        MFA(3, **dict(QUICK, **params)).fit(three_groups)


def test_seeds_of_any_integer_and_a_first_seed_of_0_are_taken(three_groups):
    MFA(2, **dict(QUICK, random_state=2**200)).fit(three_groups)
    MFA(2, **dict(QUICK, random_state=(0, 99999, -1))).fit(three_groups)  # the others unused


def test_a_far_value_is_refused_by_its_row(three_groups):
    est = MFA(3, **QUICK).fit(three_groups)
    X = three_groups.copy()
    X[5, 1] = 1e160
    for call in (est.score_samples, est.predict, est.predict_proba, est.bic, est.score):
        with pytest.raises(ValueError, match=r"X: observation 6 has density 0 under every component"):
            call(X)
    t = MFA(3, distribution="t", **QUICK).fit(three_groups)
    with pytest.raises(ValueError, match=r"X: observation 6 has density 0 under every component"):
        t.score_samples(X)
    assert np.all(np.isfinite(t.score_samples(three_groups)))


def test_storage_that_cannot_be_had_is_a_memory_error(three_groups):
    est = MFA(3, **QUICK).fit(three_groups)
    with pytest.raises(MemoryError, match=r"sample: not enough memory: the call needs \d"):
        est.sample(2**31 - 1)


def test_many_more_factors_than_variables_cost_no_cubic_time(three_groups):
    X = three_groups[:30, :3]
    est = MFA(1, n_factors=2000, **QUICK).fit(X)
    start = time.perf_counter()
    z = est.transform(X)
    est.score_samples(X)
    assert time.perf_counter() - start < 5.0
    assert z.shape == (30, 2000) and np.all(np.isfinite(z))


def model_dict(**change):
    m = dict(g=2, p=2, q=1, covariance="unrestricted", common_d=False, distribution="normal",
             nu_option=None, weights=np.array([0.3, 0.7]), means=np.array([[0.0, 0.0], [4.0, 4.0]]),
             loadings=np.array([[[1.0], [0.5]], [[0.2], [0.1]]]),
             specific_variances=np.array([[0.5, 0.5], [0.1, 0.1]]), nu=None, centre=None, scale=None)
    m.update(change)
    return m


@pytest.mark.parametrize("change,message", [
    (dict(weights=np.array([0.25, 0.25])), r"Mixture.weights: the proportions sum to 0.5"),
    (dict(weights=np.array([-0.5, 1.5])), r"Mixture.weights: value 1 is -0.5"),
    (dict(specific_variances=np.array([[0.5, 0.0], [0.1, 0.1]])),
     r"Mixture.specific_variances: value 2 is 0"),
])
def test_the_cores_calls_check_a_model_as_a_model_file_is(change, message):
    m = model_dict(**change)
    X = np.array([[0.0, 0.1], [4.0, 4.2]])
    for call in (lambda: _core.score(m, X), lambda: _core.sample(m, 10, [1, 2, 3]),
                 lambda: _core.covariances(m), lambda: _core.criteria(m, X)):
        with pytest.raises(ValueError, match=message):
            call()


def test_the_plot_refuses_a_folder_mixing_two_runs(tmp_path, three_groups):
    from conftest import EXAMPLES
    data = EXAMPLES / "three_groups.csv"
    for name, g in (("a", "2"), ("b", "3")):
        subprocess.run([str(BINARY), "fit", str(data), "--groups", g, "--random-starts", "2",
                        "--kmeans-starts", "2", "--seed", "1,2,3", "--quiet", "--out",
                        str(tmp_path / name)], check=True)
    assert plot_main([str(tmp_path / "a"), "--out", str(tmp_path / "figures")]) == 0
    shutil.copy(tmp_path / "b" / "assignments.csv", tmp_path / "a" / "assignments.csv")
    assert plot_main([str(tmp_path / "a"), "--out", str(tmp_path / "figures")]) == 2
