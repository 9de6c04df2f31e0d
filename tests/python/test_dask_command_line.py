"""`torva fit --scheduler`: the command line's fit of a zarr store on a
Dask cluster against the Python Dask estimator's fit of the same store,
and the refusals of a scheduler that cannot be reached and of DATA that is
neither a zarr store nor an .npy stack, each one line."""
import csv
import json
import subprocess
import warnings

import numpy as np
import pytest

import torva
from torva import _core

from conftest import BINARY

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
pytestmark = pytest.mark.skipif(not hasattr(_core, "chunk_statistics"),
                                reason="the library has no pass functions")

OPTIONS = ["--groups", "2", "--seed", "7", "--max-iter", "25", "--random-starts", "2",
           "--kmeans-starts", "2", "--quiet"]


def store(tmp_path):
    """A zarr store of 600 x 4 values from two groups, in chunks of 200 rows."""
    rng = np.random.default_rng(3)
    x = np.vstack([rng.normal(0, 1, (300, 4)), rng.normal(4, 1, (300, 4))])
    path = tmp_path / "data.zarr"
    z = zarr.open(str(path), mode="w", shape=x.shape, chunks=(200, 4), dtype="f8")
    z[:] = x
    return path


def torva_fit(*args):
    return subprocess.run([str(BINARY), "fit", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def test_fit_on_a_local_cluster_is_the_python_dask_fit(tmp_path):
    path = store(tmp_path)
    out = tmp_path / "out"
    run = torva_fit("--scheduler", "local:2", path, *OPTIONS, "--out", out)
    assert run.returncode == 0, run.stderr
    results = json.loads((out / "results.json").read_text())
    fit = results["fits"][0]
    assert results["command"] == "fit" and results["data"]["n"] == 600 and results["data"]["p"] == 4
    assert sorted(results["files"]) == ["assignments.csv", "model.json", "results.mat"]
    model = json.loads((out / "model.json").read_text())
    assert model["run_id"] == results["run_id"]

    seeds = results["settings"]["seeds"]
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        est = torva.MixtureOfFactorAnalyzers(n_components=2, random_state=seeds, max_iter=25,
                                             n_random_starts=2, n_kmeans_starts=2)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            est.fit(da.from_zarr(str(path)))
        posteriors = est.predict_proba(da.from_zarr(str(path))).compute()
    # The same chunks merged in the same order: the same digits.
    assert fit["log_likelihood"] == est.log_likelihood_
    assert fit["iterations"] == est.n_iter_
    assert fit["trace"] == list(est.trace_)
    assert np.array_equal(np.asarray(model["means"]), est.means_)
    assert np.array_equal(np.asarray(model["loadings"]), est.loadings_)
    k = _core.free_parameters(est._model())
    assert fit["free_parameters"] == k
    assert fit["bic"] == pytest.approx(-2 * est.log_likelihood_ + k * np.log(600), rel=1e-12)
    with open(out / "assignments.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 600
    got = np.array([[float(r["posterior_1"]), float(r["posterior_2"])] for r in rows])
    assert np.array_equal(got, posteriors)
    assert [int(r["class"]) - 1 for r in rows] == list(posteriors.argmax(axis=1))


def one_line_error(run):
    lines = run.stderr.strip().splitlines()
    assert run.returncode != 0
    assert len(lines) == 1, run.stderr
    return lines[0]


def test_unreachable_scheduler_and_bad_data_are_refused_in_one_line(tmp_path):
    path = store(tmp_path)
    line = one_line_error(torva_fit("--scheduler", "tcp://127.0.0.1:9", path, *OPTIONS,
                                    "--out", tmp_path / "a"))
    assert line.startswith("torva: --scheduler: cannot reach 'tcp://127.0.0.1:9'")
    table = tmp_path / "data.csv"
    table.write_text("1,2\n3,4\n")
    line = one_line_error(torva_fit("--scheduler", "local:1", table, *OPTIONS, "--out", tmp_path / "b"))
    assert line == f"torva: {table}: expected a zarr store or an .npy stack folder (the data of a fit with --scheduler)"
    folder = tmp_path / "neither"
    folder.mkdir()
    line = one_line_error(torva_fit("--scheduler", "local:1", folder, *OPTIONS, "--out", tmp_path / "c"))
    assert line.startswith("torva: DATA: expected a zarr store or an .npy stack folder")
    line = one_line_error(torva_fit("--scheduler", "local:0", path, *OPTIONS, "--out", tmp_path / "d"))
    assert line == "torva: --scheduler: expected local:N with N from 1 to 4096, found \"local:0\""
    line = one_line_error(torva_fit("--scheduler", "local:1", path, "--groups", "1:3", "--quiet",
                                    "--out", tmp_path / "e"))
    assert line == "torva: --groups: a fit with --scheduler takes one number of components; found the range 1:3"
    assert not (tmp_path / "a" / "results.json").exists()
