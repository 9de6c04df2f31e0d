"""Large data without copies: binary input of the command line (.npy, .npz)
giving the fit its CSV gives, the estimator reading a caller's float64 array
in place, and runs refused with their storage figure before any data are read."""
import json
import subprocess

import numpy as np
import pytest

import torva
from torva import _core
from conftest import BINARY, EXAMPLES

CSV = EXAMPLES / "three_groups.csv"


def run(args, cwd):
    return subprocess.run([str(BINARY), *map(str, args)], cwd=cwd, capture_output=True, text=True)


def fit_files(tmp_path, data, name):
    out = tmp_path / ("out_" + name)
    r = run(["fit", data, "--groups", "1:3", "--seed", "7", "--out", out, "--quiet"], tmp_path)
    assert r.returncode == 0, r.stderr
    results = json.loads((out / "results.json").read_text())
    return results["fits"], (out / "assignments.csv").read_text()


def test_binary_layouts_fit_as_the_csv_does(tmp_path):
    x = np.loadtxt(CSV, delimiter=",", skiprows=1)
    np.save(tmp_path / "c.npy", x)
    np.save(tmp_path / "f.npy", np.asfortranarray(x))
    np.savez(tmp_path / "two.npz", data=x, other=x[:5])
    np.savez_compressed(tmp_path / "one.npz", x)
    want = fit_files(tmp_path, CSV, "csv")
    for location in ["c.npy", "f.npy", "two.npz:data", "one.npz"]:
        assert fit_files(tmp_path, tmp_path / location, location.replace(":", "_")) == want, location
    # float32 values are those of the float32 array, widened.
    np.save(tmp_path / "s.npy", x.astype(np.float32))
    np.save(tmp_path / "s64.npy", x.astype(np.float32).astype(np.float64))
    assert fit_files(tmp_path, tmp_path / "s.npy", "s") == fit_files(tmp_path, tmp_path / "s64.npy", "s64")


def test_an_archive_of_several_arrays_needs_a_name(tmp_path):
    x = np.ones((4, 2))
    np.savez(tmp_path / "two.npz", a=x, b=x)
    r = run(["fit", "two.npz", "--groups", "2", "--out", "o"], tmp_path)
    assert r.returncode == 2
    assert r.stderr.strip() == "torva: two.npz: 2 arrays (a, b); name one as two.npz:NAME"
    r = run(["fit", "two.npz:c", "--groups", "2", "--out", "o"], tmp_path)
    assert r.stderr.strip() == "torva: two.npz: no array named c (the archive holds a, b)"


def test_the_engine_reads_a_c_contiguous_float64_array_in_place():
    x = np.random.default_rng(1).normal(size=(50, 3))
    assert _core.data_address(x) == x.ctypes.data
    # Other layouts are copied once.
    for other in [np.asfortranarray(x), x[:, :2], x.astype(np.float32)]:
        assert _core.data_address(other) != other.ctypes.data


def sparse_npy(path, n, p):
    """A .npy of n x p float64 zeros that takes no disk: a header, then a hole."""
    mm = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(n, p))
    del mm
    return path


def test_a_run_that_cannot_fit_is_refused_with_its_figure_before_reading(tmp_path):
    big = sparse_npy(tmp_path / "big.npy", 2_000_000_000, 100)  # 1.6 TB of values
    r = run(["fit", big, "--groups", "4", "--out", "o"], tmp_path)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"torva: {big}: the run needs ")
    assert "(data 1.60 TB, per-observation arrays " in r.stderr and "can be had" in r.stderr
    # The estimator on the same values, mapped: refused before the values are read.
    x = np.load(big, mmap_mode="r")
    with pytest.raises(MemoryError, match=r"^the run needs .* beside the data \(per-observation arrays .*\), but .* can be had$"):
        torva.MixtureOfFactorAnalyzers(n_components=4, n_factors=1).fit(x)


def test_assignments_npy_holds_the_numbers_of_assignments_csv(tmp_path):
    # A t fit, so every kind of column is there: class, posteriors, t-weights, scores.
    common = ["fit", CSV, "--groups", "3", "--factors", "2", "--t", "common", "--seed", "7", "--quiet"]
    r = run([*common, "--out", "o"], tmp_path)
    assert r.returncode == 0, r.stderr
    r = run([*common, "--out", "o", "--assignments", "npy", "--threads", "3"], tmp_path)
    assert r.returncode == 0, r.stderr
    # The npy run replaced the csv run's assignments.csv.
    assert not (tmp_path / "o" / "assignments.csv").exists()
    a = np.load(tmp_path / "o" / "assignments.npy")
    assert a.dtype == np.float64 and a.flags.c_contiguous and a.shape == (150, 1 + 3 + 3 + 2)
    r = run([*common, "--out", "c"], tmp_path)
    csv = np.genfromtxt(tmp_path / "c" / "assignments.csv", delimiter=",", names=True)
    want = [csv["class"]] + [csv[f"posterior_{i}"] for i in (1, 2, 3)] + \
           [csv[f"tweight_{i}"] for i in (1, 2, 3)] + [csv[f"score_{l}"] for l in (1, 2)]
    # The CSV holds each number's shortest round-trip text: equal, not close.
    assert np.array_equal(a, np.column_stack(want))
    files = json.loads((tmp_path / "o" / "results.json").read_text())["files"]
    raw = (tmp_path / "o" / "assignments.npy").read_bytes()
    import zlib
    assert files["assignments.npy"] == {"bytes": len(raw), "crc32": f"{zlib.crc32(raw):08x}"}
    r = run([*common, "--out", "o", "--assignments", "parquet"], tmp_path)
    assert r.returncode == 2
    assert r.stderr.strip() == 'torva: --assignments: expected csv or npy, found "parquet"'


def test_the_search_on_a_sample_repeats_and_is_checked():
    x = np.loadtxt(CSV, delimiter=",", skiprows=1)
    opts = dict(n_components=3, n_random_starts=2, n_kmeans_starts=2, random_state=4)
    one = torva.MixtureOfFactorAnalyzers(search_sample=60, n_jobs=1, **opts).fit(x)
    three = torva.MixtureOfFactorAnalyzers(search_sample=60, n_jobs=3, **opts).fit(x)
    assert one.log_likelihood_ == three.log_likelihood_
    np.testing.assert_array_equal(one.means_, three.means_)
    # At or above n the sample is all of the data.
    at_n = torva.MixtureOfFactorAnalyzers(search_sample=len(x), **opts).fit(x)
    whole = torva.MixtureOfFactorAnalyzers(search_sample=0, **opts).fit(x)
    assert at_n.log_likelihood_ == whole.log_likelihood_
    assert one.predict_proba(x).shape == (len(x), 3)
    with pytest.raises(ValueError, match=r"^search_sample: expected 0 \(all rows\) or more, got -1$"):
        torva.MixtureOfFactorAnalyzers(search_sample=-1, **opts).fit(x)
