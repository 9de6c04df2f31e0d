"""Shared pieces of the Python package's tests: the bundled data sets and a
runner of the program's dialogue, whose results the estimator must repeat."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

SOURCE = Path(os.environ.get("TORVA_SOURCE", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("TORVA_BINARY", SOURCE / "build" / "torva"))
EXAMPLES = SOURCE / "examples"


@pytest.fixture(scope="session")
def three_groups():
    """150 observations of 4 variables in three groups."""
    return np.loadtxt(EXAMPLES / "three_groups.dat")


@pytest.fixture(scope="session")
def outliers():
    """Two groups of 3 variables with four gross outliers."""
    return np.loadtxt(EXAMPLES / "outliers.dat")


def dialogue_answers(data_name, n, p, *, groups, q=1, covariance="unrestricted", common_d=False,
                     t=None, random_starts=5, percent=100, kmeans_starts=5, loadings=0,
                     seeds=(1, 2, 3), scale=False):
    """The dialogue's answers for analysis 1 (groups an int) or 2 (a pair)
    with automatic starts; t: None (normal) or (option 1 to 4, [NU...])."""
    analysis = 1 if isinstance(groups, int) else 2
    lines = [analysis, data_name, "run.out", "run.m", "run.model", n, p, p, 0, q, int(scale)]
    lines += [groups] if analysis == 1 else list(groups)
    lines += [2 if covariance == "unrestricted" else 1, 3]
    if t is None:
        lines.append("n")
    else:
        option, nu = t
        lines += ["y", option] + (list(nu) if option in (1, 2) else [nu[0]] if option == 3 else [])
    lines += [random_starts, percent, kmeans_starts]
    if covariance == "unrestricted":
        lines.append(int(common_d))
    lines += [loadings] + list(seeds)
    return "\n".join(str(x) for x in lines) + "\n"


def run_dialogue(work, data_path, answers):
    """Runs the program's dialogue in work; (result-script numbers, report text)."""
    work.mkdir(parents=True, exist_ok=True)
    shutil.copy(data_path, work / Path(data_path).name)
    run = subprocess.run([str(BINARY)], input=answers, text=True, cwd=work, capture_output=True,
                         env=dict(os.environ, OMP_NUM_THREADS="1"), timeout=600)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr
    script = [float(x) for x in (work / "run.m").read_text().split()]
    return script, (work / "run.out").read_text()


def report_traces(report):
    """The log-likelihood by iteration of each final fit in a report."""
    traces, current = [], None
    for line in report.splitlines():
        if "Progress at Each Iteration" in line:
            current = []
            traces.append(current)
        m = re.match(r"\s*Log-Likelihood at iteration \d+\s*=\s*(\S+)", line)
        if m and current is not None:
            current.append(float(m.group(1)))
    return traces


def script_blocks(numbers, g, p, q):
    """The result script's numbers as (weights, means, D, B) of one fit, and the rest."""
    sizes = (g, g * p, g * p, g * p * q)
    out, at = [], 0
    for s in sizes:
        out.append(np.array(numbers[at:at + s]))
        at += s
    w, mu, d, b = out
    return (w, mu.reshape(g, p), d.reshape(g, p), b.reshape(g, p, q)), numbers[at:]
