"""Model selection over (g, q) and the bootstrap of -2 log Lambda."""
import math
from collections import namedtuple
from dataclasses import dataclass, field

import numpy as np

from . import _core
from . import _validation as v
from ._estimator import MixtureOfFactorAnalyzers

Selection = namedtuple("Selection", ["table", "best"])
Selection.__doc__ = """The result of select: the table of every (g, q) fitted
(a pandas DataFrame when pandas is installed, else a list of dicts) and the
estimator of the model the criterion chose."""

_COLUMNS = ("n_components", "n_factors", "log_likelihood", "free_parameters", "bic", "aic", "icl",
            "iterations", "converged", "status", "status_text")


def _runs(values):
    """Sorted distinct values as runs of consecutive integers (g_min, g_max):
    a run is fitted as one range of g, each g starting from the previous."""
    runs = []
    for g in sorted(set(values)):
        if runs and g == runs[-1][1] + 1:
            runs[-1][1] = g
        else:
            runs.append([g, g])
    return runs


def _table(rows):
    try:
        import pandas as pd
    except ImportError:
        return rows
    return pd.DataFrame(rows, columns=list(_COLUMNS))


def _estimator_from(params, fit, X):
    est = MixtureOfFactorAnalyzers(**params)
    est._data(X, reset=True)
    est._set_fit(fit)
    return est


def select(X, n_components=range(1, 7), n_factors=range(1, 4), criterion="bic", **params):
    """Fits every pair of n_components and n_factors and chooses one by BIC
    (or "icl", "aic"; smaller is better).

    A run of consecutive g for one q is fitted as the program fits a range of
    g: each g's start search also tries the model the previous g left. The
    other keyword arguments are those of MixtureOfFactorAnalyzers. Returns a
    Selection (table, best); a (g, q) with no accepted start has NaN criteria
    and is never chosen.
    """
    criterion = v.choice("criterion", criterion, ("bic", "icl", "aic"))
    gs = [v.integer("n_components", g, 1) for g in n_components]
    qs = [v.integer("n_factors", q, 1) for q in n_factors]
    if not gs or not qs:
        raise ValueError("n_components and n_factors must each hold at least one value")
    base = MixtureOfFactorAnalyzers(**params).get_params()
    names = v.column_names(X)
    arr = v.as_matrix(X)
    rows, fits = [], []
    for q in sorted(set(qs)):
        for g_min, g_max in _runs(gs):
            spec = v.fit_spec(dict(base, n_factors=q), g_min, g_max)
            for fit in _core.fit(arr, names or [], spec)["fits"]:
                c = fit["criteria"] or {}
                rows.append({
                    "n_components": fit["g"], "n_factors": q,
                    "log_likelihood": math.nan if fit["skipped"] else fit["log_likelihood"],
                    "free_parameters": c.get("free_parameters"),
                    "bic": c.get("bic", math.nan), "aic": c.get("aic", math.nan),
                    "icl": c.get("icl", math.nan),
                    "iterations": fit["iterations"], "converged": fit["converged"],
                    "status": fit["status"], "status_text": fit["status_text"],
                })
                fits.append(fit)
    values = np.array([r[criterion] if r[criterion] is not None else math.nan for r in rows],
                      dtype=float)
    if not np.isfinite(values).any():
        raise ValueError("No (n_components, n_factors) pair gave a fit: no start was accepted")
    best = int(np.nanargmin(np.where(np.isfinite(values), values, np.nan)))
    params = dict(base, n_components=rows[best]["n_components"], n_factors=rows[best]["n_factors"])
    return Selection(_table(rows), _estimator_from(params, fits[best], X))


@dataclass
class BootstrapLRT:
    """-2 log Lambda for g against g + 1 components on the data (statistic),
    its values on samples drawn from the fitted g-component model
    (replicates) and the p-value (1 + #{replicates >= statistic}) / (1 + B)."""
    n_components: int
    statistic: float
    replicates: np.ndarray
    p_value: float
    null_model: object = field(default=None, repr=False)
    alternative_model: object = field(default=None, repr=False)


def bootstrap_lrt(X, n_components, n_replications, **params):
    """The parametric bootstrap of -2 log Lambda for n_components against
    n_components + 1 (automatic starts, the other keyword arguments those of
    MixtureOfFactorAnalyzers). Returns a BootstrapLRT."""
    g = v.integer("n_components", n_components, 1)
    b = v.integer("n_replications", n_replications, 0)
    base = MixtureOfFactorAnalyzers(**params).get_params()
    names = v.column_names(X)
    arr = v.as_matrix(X)
    spec = v.fit_spec(base, g, g)
    r = _core.bootstrap_lrt(arr, names or [], spec, b)
    models = []
    for fit, k in ((r["fit_g"], g), (r["fit_g1"], g + 1)):
        models.append(None if fit["skipped"]
                      else _estimator_from(dict(base, n_components=k), fit, X))
    return BootstrapLRT(r["g"], r["statistic"], r["replicates"], r["p_value"], *models)
