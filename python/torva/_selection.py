"""Model selection over (g, q) and the bootstrap of -2 log Lambda."""
import itertools
import math
import warnings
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
            "iterations", "converged", "status", "status_text", "flags", "degenerate", "identified",
            "family", "distribution", "covariance", "common_d")

# The model family fields select takes as one value or a list of values.
_FAMILY_FIELDS = ("distribution", "covariance", "common_d")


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


def _as_list(value):
    return list(value) if isinstance(value, (list, tuple)) else [value]


def _family_name(distribution, covariance, common_d):
    """The family's name as the command line writes it."""
    name = f"{distribution} {covariance}"
    if covariance == "unrestricted":
        name += " common-d" if common_d else " separate-d"
    return name


def _families(base, params):
    """Every (distribution, covariance, common_d) of the lists, distribution
    outer; equal matrices (one D by nature) come once."""
    lists = []
    for key in _FAMILY_FIELDS:
        values = _as_list(params.get(key, base[key]))
        if not values:
            raise ValueError(f"{key} must hold at least one value")
        lists.append(values)
    families = []
    for distribution, covariance, common_d in itertools.product(*lists):
        family = dict(distribution=distribution, covariance=covariance,
                      common_d=True if covariance == "equal" else common_d)
        if family not in families:
            families.append(family)
    return families


def _factor_values(qs, p):
    """The q values a list of them runs: none above full_factors(p) (they
    can neither raise the likelihood nor change the count), with a warning
    of those left out; the smallest q, or a q asked alone, always runs."""
    bound = max(qs[0], _core.full_factors(p))
    skipped = [q for q in qs if q > bound]
    if skipped:
        warnings.warn(f"n_factors {skipped} not fitted: with {p} variables, "
                      f"q = {_core.full_factors(p)} already spans every covariance matrix",
                      UserWarning, stacklevel=3)
    return [q for q in qs if q <= bound]


def select(X, n_components=range(1, 7), n_factors=range(1, 4), criterion="bic",
           allow_degenerate=False, **params):
    """Fits every pair of n_components and n_factors, in every model family
    asked, and chooses one by BIC (or "icl", "aic"; smaller is better).

    ``distribution``, ``covariance`` and ``common_d`` may each be a list
    (e.g. ``covariance=["unrestricted", "equal"]``): every combination is a
    family, and every (family, g, q) is ranked in one table. A run of
    consecutive g for one q is fitted as the program fits a range of g: each
    g's start search also tries the model the previous g left. q values above
    full_factors(p) = p - 1, from which every covariance is B B' + D, are
    left out with a warning. The other keyword arguments are those of
    MixtureOfFactorAnalyzers. Returns a Selection (table, best); a fit with no
    accepted start has NaN criteria and is never chosen, and a degenerate fit
    (``degenerate`` in the table) only with ``allow_degenerate=True``.
    """
    criterion = v.choice("criterion", criterion, ("bic", "icl", "aic"))
    if not isinstance(allow_degenerate, (bool, np.bool_)):
        raise ValueError(f"allow_degenerate must be True or False; got {allow_degenerate!r}")
    gs = [v.integer("n_components", g) for g in n_components]
    qs = [v.integer("n_factors", q) for q in n_factors]
    if not gs or not qs:
        raise ValueError("n_components and n_factors must each hold at least one value")
    single = {k: val for k, val in params.items() if k not in _FAMILY_FIELDS}
    base = MixtureOfFactorAnalyzers(**single).get_params()
    families = _families(base, params)
    names = v.column_names(X)
    arr = v.as_matrix(X)
    qs = _factor_values(sorted(set(qs)), arr.shape[1])
    rows, fits, chosen_params = [], [], []
    for family in families:
        family_params = dict(base, **family)
        name = _family_name(v.choice("distribution", family["distribution"], ("normal", "t")),
                            v.choice("covariance", family["covariance"], ("unrestricted", "equal")),
                            family["common_d"])
        for q in qs:
            for g_min, g_max in _runs(gs):
                spec = v.fit_spec(dict(family_params, n_factors=q), g_min, g_max)
                for fit in v.engine(_core.fit, arr, names or [], spec)["fits"]:
                    c = fit["criteria"] or {}
                    rows.append({
                        "n_components": fit["g"], "n_factors": q,
                        "log_likelihood": math.nan if fit["skipped"] else fit["log_likelihood"],
                        "free_parameters": c.get("free_parameters"),
                        "bic": c.get("bic", math.nan), "aic": c.get("aic", math.nan),
                        "icl": c.get("icl", math.nan),
                        "iterations": fit["iterations"], "converged": fit["converged"],
                        "status": fit["status"], "status_text": fit["status_text"],
                        "flags": fit["flags"], "degenerate": fit["degenerate"],
                        "identified": _core.identified(arr.shape[1], q),
                        "family": name, "distribution": family["distribution"],
                        "covariance": family["covariance"], "common_d": family["common_d"],
                    })
                    fits.append(fit)
                    chosen_params.append(dict(family_params, n_components=fit["g"], n_factors=q))
    # A fit that ended early or gave no posteriors is not a candidate.
    values = [r[criterion] if (r[criterion] is not None and f["status"] <= 0
                               and f["posteriors"] is not None) else math.nan
              for r, f in zip(rows, fits)]
    best = _core.choose_fit([float(x) for x in values], [f["flag_bits"] for f in fits],
                            bool(allow_degenerate))
    if best < 0:
        if np.isfinite(values).any():
            raise ValueError("Every fit is degenerate (see the table's flags); "
                             "allow_degenerate=True chooses among them")
        raise ValueError("No (n_components, n_factors) pair gave a fit: no start was accepted")
    return Selection(_table(rows), _estimator_from(chosen_params[best], fits[best], X))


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
    g = v.integer("n_components", n_components)
    b = v.integer("n_replications", n_replications)
    base = MixtureOfFactorAnalyzers(**params).get_params()
    names = v.column_names(X)
    arr = v.as_matrix(X)
    spec = v.fit_spec(base, g, g)
    r = v.engine(_core.bootstrap_lrt, arr, names or [], spec, b)
    models = []
    for fit, k in ((r["fit_g"], g), (r["fit_g1"], g + 1)):
        models.append(None if fit["skipped"]
                      else _estimator_from(dict(base, n_components=k), fit, X))
    return BootstrapLRT(r["g"], r["statistic"], r["replicates"], r["p_value"], *models)
