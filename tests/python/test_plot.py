"""torva.plot: every figure drawn to a PNG on the Agg backend, from hand-made
values, from fitted estimators and from a command-line run's directory."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import torva  # noqa: E402
from torva import plot  # noqa: E402

FIT_RUN = Path(__file__).parent / "data" / "fit_run"


def assert_png(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 2000, path


def save(ax, path):
    ax.figure.savefig(path)
    plt.close(ax.figure)
    assert_png(path)


TABLE = [dict(n_components=g, n_factors=q, bic=100.0 - 10 * g + 3 * g * q + (g == 3) * 20,
              icl=110.0 - 8 * g + 3 * g * q, aic=90.0 - 5 * g) for g in (1, 2, 3) for q in (1, 2)]
TABLE.append(dict(n_components=4, n_factors=1, bic=None, icl=None, aic=None))  # no start accepted


@pytest.mark.parametrize("table", [TABLE, pd.DataFrame(TABLE)], ids=["list of dicts", "DataFrame"])
@pytest.mark.parametrize("criterion,chosen", [("bic", "g = 2, q = 1"), ("icl", "g = 3, q = 1")])
def test_criterion_marks_the_smallest(tmp_path, table, criterion, chosen):
    ax = plot.criterion(table, criterion)
    assert [line.get_label() for line in ax.get_lines()] == ["q = 1", "q = 2", f"chosen: {chosen}"]
    assert ax.get_ylabel() == f"{criterion.upper()} (smaller is better)"
    save(ax, tmp_path / "criterion.png")


def test_drawing_on_given_axes(tmp_path):
    fig, axes = plt.subplots(2, 2)
    assert plot.criterion(TABLE, ax=axes[0, 0]) is axes[0, 0]
    assert plot.trace([-10.0, -9.0, -8.5], ax=axes[0, 1]) is axes[0, 1]
    assert plot.bootstrap(3.0, [1.0, 2.0, 5.0], 0.5, ax=axes[1, 0]) is axes[1, 0]
    X = np.random.RandomState(0).randn(20, 2)
    assert plot.classification(X, labels=np.arange(20) % 2, ax=axes[1, 1]) is axes[1, 1]
    fig.savefig(tmp_path / "four.png")
    assert_png(tmp_path / "four.png")


def test_classification_from_values(tmp_path):
    rng = np.random.RandomState(1)
    X = np.vstack([rng.randn(30, 3), rng.randn(30, 3) + 4])
    labels = np.repeat([0, 1], 30)
    top = np.where(np.arange(60) % 17 == 0, 0.55, 0.99)
    means = np.array([[0.0, 0.0, 0.0], [4.0, 4.0, 4.0]])
    cov = np.stack([np.eye(3), 2 * np.eye(3)])
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    ax = plot.classification(frame, labels=labels, max_posterior=top, means=means,
                             covariances=cov, variables=("c", "a"))
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("c", "a")
    assert len(ax.patches) == 2
    # The normal 95% ellipse of an identity covariance: radius sqrt(-2 ln 0.05).
    assert ax.patches[0].width == pytest.approx(2 * np.sqrt(-2 * np.log(0.05)))
    assert any("largest posterior below 0.8" == t.get_text() for t in ax.get_legend().get_texts())
    save(ax, tmp_path / "variables.png")
    ax = plot.classification(X, labels=labels, means=means, covariances=cov, nu=[4.0, 30.0])
    assert ax.get_xlabel().startswith("principal axis 1")
    # A t ellipse is wider than the normal one: 2 F(0.95; 2, nu) = nu (0.05^(-2/nu) - 1).
    assert ax.patches[0].width > ax.patches[1].width / np.sqrt(2)
    save(ax, tmp_path / "principal.png")


def test_classification_errors():
    X = np.zeros((5, 3))
    with pytest.raises(ValueError, match=r"at least two columns to plot; its shape is \(5, 1\)"):
        plot.classification(X[:, :1], labels=np.zeros(5))
    with pytest.raises(ValueError, match="give a fitted estimator or the labels"):
        plot.classification(X)
    with pytest.raises(ValueError, match=r"variable 7 is not a column of X \(3 columns\)"):
        plot.classification(X, labels=np.zeros(5), variables=(0, 7))
    with pytest.raises(ValueError, match=r"labels must hold one class per observation \(5\)"):
        plot.classification(X, labels=np.zeros(4))
    with pytest.raises(ValueError, match="criterion must be 'bic', 'icl' or 'aic'"):
        plot.criterion(TABLE, "r2")


def test_figures_of_fitted_models(tmp_path, three_groups):
    quick = dict(n_random_starts=3, n_kmeans_starts=3, random_state=(1, 2, 3))
    table, best = torva.select(three_groups, n_components=range(1, 4), n_factors=[1, 2], **quick)
    save(plot.criterion(table), tmp_path / "bic.png")
    save(plot.trace(best), tmp_path / "trace.png")
    ax = plot.classification(three_groups, best)
    assert len(ax.patches) == best.means_.shape[0]
    save(ax, tmp_path / "classes.png")
    scaled = torva.MixtureOfFactorAnalyzers(3, scale=True, **quick).fit(three_groups * 100)
    ax = plot.classification(three_groups * 100, scaled, variables=(0, 1))
    # The ellipses of a scaled fit sit at the means in the data's units.
    np.testing.assert_allclose([e.center for e in ax.patches],
                               (scaled.means_ * scaled.scale_ + scaled.centre_)[:, :2])
    save(ax, tmp_path / "scaled.png")
    result = torva.bootstrap_lrt(three_groups, 1, 4, **quick)
    ax = plot.bootstrap(result)
    assert ax.get_title() == "g = 1 against g = 2"
    save(ax, tmp_path / "bootstrap.png")


def run_plot(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-m", "torva.plot", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=300)


def test_module_draws_a_run_directory(tmp_path):
    run_dir = tmp_path / "run"
    shutil.copytree(FIT_RUN, run_dir)
    r = run_plot(run_dir)
    assert r.returncode == 0, r.stderr
    names = ["bic.png", "icl.png", "trace.png", "classification.png"]
    assert r.stdout.split() == [str(run_dir / n) for n in names]
    for n in names:
        assert_png(run_dir / n)
    results = json.loads((run_dir / "results.json").read_text())
    results["command"] = "bootstrap"
    results["bootstrap"] = {"g": 1, "statistic": 50.5, "replicates": [1.0, 3.5, None, 2.25],
                            "p_value": 0.2}
    (run_dir / "results.json").write_text(json.dumps(results))
    out = tmp_path / "figures"
    r = run_plot(run_dir, "--out", out)
    assert r.returncode == 0, r.stderr
    assert_png(out / "bootstrap.png")
    (run_dir / "data.csv").unlink()
    r = run_plot(run_dir, "--out", out)
    assert r.returncode == 0
    assert "classification.png not drawn: the data file of the run was not found" in r.stderr
    r = run_plot(run_dir, "--out", out, "--data", FIT_RUN / "data.csv")
    assert r.returncode == 0 and "classification.png" in r.stdout


@pytest.mark.parametrize("damage,message", [
    (None, r"cannot read .*results.json: No such file or directory"),
    ("{\"fits\": [", r"results.json, line 1, column 11: Expecting value"),
    ("[]", r"no \"fits\" in it"),
])
def test_module_errors(tmp_path, damage, message):
    if damage is not None:
        (tmp_path / "results.json").write_text(damage)
    r = run_plot(tmp_path)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith("torva.plot: ") and len(r.stderr.splitlines()) == 1
    assert re.search(message, r.stderr), r.stderr


def test_criterion_one_line_per_family_and_q_with_flags_marked():
    rows = [dict(n_components=g, n_factors=1, family=fam, bic=b, flags=flags, degenerate=deg)
            for fam, g, b, flags, deg in [
                ("normal equal", 1, 30.0, "", False), ("normal equal", 2, 20.0, "at_floor", False),
                ("t equal", 1, 25.0, "", False), ("t equal", 2, 10.0, "small_component", True)]]
    ax = plot.criterion(rows)
    # The degenerate fit has the smallest BIC but is not the one chosen.
    assert [line.get_label() for line in ax.get_lines()] == [
        "normal equal, q = 1", "t equal, q = 1", "flagged fit", "degenerate fit (not chosen)",
        "chosen: normal equal, g = 2, q = 1"]
    assert list(ax.get_lines()[3].get_ydata()) == [10.0]
    plt.close(ax.figure)


def test_classification_axes_and_colours():
    rng = np.random.RandomState(2)
    X = rng.randn(120, 3) * [1.0, 1.0, 1.0] + np.repeat(np.arange(12), 10)[:, None] * [1.0, 0.5, 0.0]
    labels = np.repeat(np.arange(12), 10)
    ax = plot.classification(X, labels=labels)
    # The axes of the standardised data: a change of units of a variable
    # moves no observation (up to the sign of an axis).
    first = np.vstack([c.get_offsets() for c in ax.collections])
    plt.close(ax.figure)
    ax = plot.classification(X * [1000.0, 1.0, 0.01], labels=labels)
    second = np.vstack([c.get_offsets() for c in ax.collections])
    np.testing.assert_allclose(np.abs(second), np.abs(first), rtol=1e-9, atol=1e-9)
    colours = {tuple(c.get_facecolor()[0]) for c in ax.collections}
    assert len(colours) == 12
    plt.close(ax.figure)
    axes = plot.pairs(pd.DataFrame(X, columns=["a", "b", "c"]), labels=labels, variables=["c", "a"])
    assert axes.shape == (2, 2)
    assert (axes[1, 0].get_xlabel(), axes[1, 0].get_ylabel()) == ("c", "a")
    assert len({tuple(c.get_facecolor()[0]) for c in axes[0, 1].collections}) == 12
    with pytest.raises(ValueError, match=r"variable 'z' is not a column of X \(3 columns\)"):
        plot.pairs(X, labels=labels, variables=["z", 0])
    plt.close("all")
