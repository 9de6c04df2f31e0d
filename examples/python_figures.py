#!/usr/bin/python3
"""Draws the figures of the README's Python section into docs/ from the
bundled three-group data (run from the top of the source tree with the
package importable: PYTHONPATH=build/python /usr/bin/python3 examples/python_figures.py)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import torva  # noqa: E402
from torva import plot  # noqa: E402


def save(ax, name):
    ax.figure.set_size_inches(5.0, 3.6)
    ax.figure.tight_layout()
    ax.figure.savefig(f"docs/{name}", dpi=72)
    plt.close(ax.figure)
    print(f"docs/{name}")


X = np.loadtxt("examples/three_groups.dat")
table, best = torva.select(X, n_components=range(1, 6), n_factors=[1, 2], random_state=1)
save(plot.criterion(table, "bic"), "python_bic.png")
save(plot.classification(X, best), "python_classification.png")
save(plot.trace(best), "python_trace.png")
save(plot.bootstrap(torva.bootstrap_lrt(X, 3, 39, random_state=1)), "python_bootstrap.png")
