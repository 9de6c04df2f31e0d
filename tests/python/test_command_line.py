"""The package against the command line: for the same data, settings and seeds
select, the estimator and bootstrap_lrt give the numbers of `torva fit` and
`torva bootstrap` (results.json, assignments.csv) to the last digit, and
`python3 -m torva.plot` draws a directory the command line wrote."""
import csv
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import torva
from conftest import BINARY, EXAMPLES

STARTS = ["--random-starts", "4", "--kmeans-starts", "3", "--threads", "1", "--quiet"]
QUICK = dict(n_random_starts=4, n_kmeans_starts=3)


def run_cli(tmp_path, *args):
    out = tmp_path / "out"
    run = subprocess.run([str(BINARY), *map(str, args), *STARTS, "--out", str(out)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return out, json.loads((out / "results.json").read_text())


def fit_values(fit):
    return {k: np.array(fit[k], dtype=float) for k in
            ("weights", "means", "loadings", "specific_variances")}


def assert_fit_equal(cli_fit, est, what):
    for k, want in fit_values(cli_fit).items():
        np.testing.assert_array_equal(getattr(est, k + "_"), want, err_msg=f"{what}: {k}")
    assert est.log_likelihood_ == cli_fit["log_likelihood"], what
    assert est.n_iter_ == cli_fit["iterations"] and list(est.trace_) == cli_fit["trace"], what
    if cli_fit["nu"] is not None:
        np.testing.assert_array_equal(est.nu_, cli_fit["nu"], err_msg=what)


def test_select_repeats_torva_fit(tmp_path):
    data = EXAMPLES / "three_groups.csv"
    out, results = run_cli(tmp_path, "fit", data, "--groups", "1:4", "--factors", "1:2",
                           "--seed", "1,2,3")
    frame = pd.read_csv(data)
    table, best = torva.select(frame, n_components=range(1, 5), n_factors=range(1, 3),
                               random_state=(1, 2, 3), **QUICK)
    assert len(results["fits"]) == len(table) == 8
    for fit in results["fits"]:
        row = table[(table.n_components == fit["g"]) & (table.n_factors == fit["q"])].iloc[0]
        for k in ("log_likelihood", "free_parameters", "bic", "aic", "icl", "iterations"):
            assert row[k] == fit[k], (fit["g"], fit["q"], k)
    chosen = results["chosen"]["bic"]
    assert (best.n_components, best.n_factors) == (chosen["g"], chosen["q"])
    assert_fit_equal(results["fits"][chosen["fit"]], best, "chosen fit")
    assert list(best.feature_names_in_) == results["data"]["columns"] == list(frame.columns)
    with open(out / "assignments.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    np.testing.assert_array_equal([int(r["class"]) - 1 for r in rows], best.labels_)
    posteriors = np.array([[float(r[f"posterior_{i + 1}"]) for i in range(best.n_components)]
                           for r in rows])
    np.testing.assert_allclose(posteriors, best.predict_proba(frame), rtol=1e-9, atol=1e-300)
    scores = np.array([[float(r[f"score_{l + 1}"]) for l in range(best.n_factors)] for r in rows])
    np.testing.assert_allclose(scores, best.transform(frame), rtol=1e-9, atol=1e-12)


CASES = [
    ("t components, one integer seed", "outliers.dat",
     ["--groups", "2", "--t", "per_component", "--nu", "10", "--seed", "7"],
     dict(n_components=2, distribution="t", nu=10.0, random_state=7)),
    ("scaled, equal matrices, two factors", "three_groups.csv",
     ["--groups", "3", "--factors", "2", "--covariance", "equal", "--scale", "--seed", "11,22,33"],
     dict(n_components=3, n_factors=2, covariance="equal", scale=True,
          random_state=(11, 22, 33))),
    ("common D, random loadings, a subsample, a tolerance", "three_groups.csv",
     ["--groups", "2", "--common-d", "--loadings", "random", "--subsample", "60",
      "--tol", "0.0001", "--seed", "5,6,7"],
     dict(n_components=2, common_d=True, loadings_init="random", subsample=60, tol=1e-4,
          random_state=(5, 6, 7))),
]


@pytest.mark.parametrize("name,data,args,params", CASES, ids=[c[0] for c in CASES])
def test_estimator_repeats_torva_fit(tmp_path, name, data, args, params):
    _, results = run_cli(tmp_path, "fit", EXAMPLES / data, *args)
    X = pd.read_csv(EXAMPLES / data) if data.endswith(".csv") else np.loadtxt(EXAMPLES / data)
    est = torva.MixtureOfFactorAnalyzers(**QUICK, **params).fit(X)
    (fit,) = results["fits"]
    assert_fit_equal(fit, est, name)
    assert est.bic(X) == pytest.approx(fit["bic"], rel=1e-12)
    if params.get("scale"):
        np.testing.assert_array_equal(est.centre_, results["data"]["centre"])
        np.testing.assert_array_equal(est.scale_, results["data"]["scale"])


def test_bootstrap_repeats_torva_bootstrap(tmp_path):
    data = EXAMPLES / "three_groups.csv"
    out, results = run_cli(tmp_path, "bootstrap", data, "--groups", "3", "--replications", "5",
                           "--seed", "1")
    r = torva.bootstrap_lrt(pd.read_csv(data), 3, 5, random_state=1, **QUICK)
    boot = results["bootstrap"]
    assert (r.n_components, r.statistic, r.p_value) == (boot["g"], boot["statistic"],
                                                        boot["p_value"])
    assert list(r.replicates) == boot["replicates"]
    plot = subprocess.run([sys.executable, "-m", "torva.plot", str(out)], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert plot.returncode == 0, plot.stderr
    assert "bootstrap.png" in plot.stdout


@pytest.mark.parametrize("args", [["--groups", "1:4"], ["--groups", "2:3", "--scale", "--t", "common"]],
                         ids=["normal", "scaled t"])
def test_plot_draws_a_command_line_run(tmp_path, args):
    out, _ = run_cli(tmp_path, "fit", EXAMPLES / "three_groups.csv", *args, "--seed", "1,2,3")
    plot = subprocess.run([sys.executable, "-m", "torva.plot", str(out)], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert plot.returncode == 0 and plot.stderr == "", plot.stderr
    names = ["bic.png", "icl.png", "trace.png", "classification.png"]
    assert plot.stdout.split() == [str(out / n) for n in names]
    for n in names:
        assert (out / n).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
