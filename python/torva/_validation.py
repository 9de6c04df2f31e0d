"""Checks of the data and the settings handed to the engine.

The data are handed over as they are (any real dtype, any strides): the
engine copies them once into its own storage and rejects NaN and infinity
there, naming the row and the column. Here only what numpy can tell without
a copy is checked: the kind of values and the shape.

The rules of the settings (tol above 0, at least one start, ...) are the
library's, checked once there: here only the kinds of values are checked
(an integer, a real number, one of some names), and a rule the library finds
broken is shown under the package's parameter name (``engine``).
"""
import numbers
import os

import numpy as np

from . import _core

# The package's parameter of each field of the library's requests.
PARAMETER_OF_FIELD = {
    "FitRequest.g_min": "n_components",
    "FitRequest.g_max": "n_components",
    "FitRequest.q": "n_factors",
    "FitRequest.covariance": "covariance",
    "FitRequest.common_d": "common_d",
    "FitRequest.distribution": "distribution",
    "FitRequest.nu_option": "nu_option",
    "FitRequest.nu": "nu",
    "FitRequest.start": "warm_start",
    "FitRequest.parameters.weights": "warm_start",
    "FitRequest.parameters.means": "warm_start",
    "FitRequest.parameters.covariances": "warm_start",
    "FitRequest.partition": "start",
    "FitRequest.stopping": "stopping",
    "FitRequest.starts": "starts",
    "FitRequest.tol": "tol",
    "FitRequest.max_iter": "max_iter",
    "FitRequest.d_floor": "d_floor",
    "FitRequest.scale": "scale",
    "FitRequest.threads": "n_jobs",
    "FitRequest.acceleration": "acceleration",
    "SearchOptions.random_starts": "n_random_starts",
    "SearchOptions.kmeans_starts": "n_kmeans_starts",
    "SearchOptions.subsample_percent": "subsample",
    "SearchOptions.sample": "search_sample",
    "SearchOptions.loadings": "loadings_init",
    "SearchOptions.seeds": "random_state",
    "replications": "n_replications",
    "sample.n": "n_samples",
    "seeds": "random_state",
    "Dataset.n": "X",
    "Dataset.p": "X",
    "Dataset.x": "X",
    "Dataset.names": "X",
}


def parameter_name(field):
    """The package's name of a field of the library (the field itself when
    none of the package's parameters sets it)."""
    return PARAMETER_OF_FIELD.get(field, field)


def engine(call, *args):
    """call(*args) on the engine; a rule it finds broken becomes a ValueError
    "parameter: message", the library's message under the package's name."""
    try:
        return call(*args)
    except _core.RequestError as e:
        raise ValueError(f"{parameter_name(e.field)}: {e.message}") from None


def column_names(X):
    """The column names of a DataFrame-like X, else None."""
    columns = getattr(X, "columns", None)
    if columns is None or not hasattr(X, "dtypes"):
        return None
    return [str(c) for c in columns]


def _frame_values(frame, what):
    """A DataFrame's values: a view for one real dtype; columns of several
    kinds (pandas' missing values among them, as NaN) converted to float64."""
    values = frame.to_numpy()
    if values.dtype.kind != "O":
        return values
    for c in frame.columns:
        try:
            frame[c].to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{what} must hold numbers: column {c!r} ({frame[c].dtype}) "
                             f"does not: {e}") from None
    return frame.to_numpy(dtype=np.float64, na_value=np.nan)


def as_matrix(X, what="X"):
    """X as a 2-D numpy array of numbers (a view when X already is one)."""
    if hasattr(X, "toarray") and hasattr(X, "nnz"):
        raise TypeError(f"A sparse matrix was passed as {what}, but dense data are required; "
                        f"use {what}.toarray().")
    if hasattr(X, "columns") and hasattr(X, "to_numpy"):
        X = _frame_values(X, what)
    arr = np.asarray(X)
    if arr.dtype.kind == "c":
        raise ValueError(f"Complex data not supported: {what} holds complex numbers.")
    if arr.dtype.kind not in "fiub":
        try:
            arr = arr.astype(np.float64)
        except ValueError as e:
            raise ValueError(f"{what} must hold numbers: {e}") from None
    if arr.ndim != 2:
        raise ValueError(
            f"Expected 2D array for {what}, got {arr.ndim}D array instead. Reshape your data "
            "with array.reshape(-1, 1) if it has a single feature or array.reshape(1, -1) if "
            "it holds a single sample.")
    n, p = arr.shape
    if p == 0:
        raise ValueError(f"0 feature(s) (shape={arr.shape}) while a minimum of 1 is required.")
    if n == 0:
        raise ValueError(f"0 sample(s) (shape={arr.shape}) while a minimum of 1 is required.")
    return arr


_INT_MAX = 2**31 - 1  # the engine's counts are 32-bit


def integer(name, value, minimum=None):
    """value as a 32-bit int; ValueError when it is not an integer or does
    not fit. A minimum is for the package's own counts only: the library
    holds the rules of its fields."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer; got {value!r}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}; got {value}")
    if value > _INT_MAX:
        raise ValueError(f"{name} must be at most {_INT_MAX}; got {value}")
    if value < -_INT_MAX - 1:
        raise ValueError(f"{name} must be at least {-_INT_MAX - 1}; got {value}")
    return int(value)


def count(name, value):
    """A count of starts: None (the library's default) or an integer."""
    return None if value is None else integer(name, value)


def real(name, value):
    """value as a float; ValueError when it is not a real number (its bounds,
    NaN among them, are the library's rules)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number; got {value!r}")
    return float(value)


def choice(name, value, allowed):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(repr(a) for a in allowed)}; got {value!r}")
    return value


def seeds(random_state):
    """The generator's three seeds: None keeps the generator's own state (a
    first seed of 0), an int or a RandomState gives three seeds made from one
    integer, three integers are the seeds themselves."""
    if random_state is None:
        return (0, 0, 0)
    if isinstance(random_state, np.random.RandomState):
        return tuple(_core.seeds_from(int(random_state.randint(np.iinfo(np.int32).max))))
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return tuple(_core.seeds_from(int(random_state) % 2**64))
    try:
        values = tuple(random_state)
    except TypeError:
        values = ()
    if len(values) != 3 or not all(isinstance(v, numbers.Integral) and not isinstance(v, bool)
                                   for v in values):
        raise ValueError("random_state must be None, an integer, a numpy RandomState or three "
                         f"integer seeds; got {random_state!r}")
    # Each as a 32-bit int for the engine, whose rulebook holds their ranges
    # (a first seed of 0 keeps the generator's own state, the others unused).
    if int(values[0]) == 0:
        return (0, 0, 0)
    return tuple(integer("random_state", v) for v in values)


def threads(n_jobs):
    """Engine threads for n_jobs: None the engine's choice (every usable
    core), k > 0 that many, -1 every core, -2 all but one and so on."""
    if n_jobs is None:
        return 0
    n_jobs = integer("n_jobs", n_jobs, -_INT_MAX)
    if n_jobs == 0:
        raise ValueError("n_jobs must not be 0 (None: one thread, -1: every core)")
    if n_jobs < 0:
        return max(1, (os.cpu_count() or 1) + 1 + n_jobs)
    return n_jobs


def _tolerance(tol):
    """None: the stopping rule's own tolerance (the engine's default_tol);
    any other value is used as given."""
    return None if tol is None else real("tol", tol)


def stored_start(start):
    """The fit request's start fields for a stored start: a partition (0-based
    labels, given to the library as 1..g) or stored parameters (a dict of
    weights, means and covariances). The library checks their sizes and labels."""
    if isinstance(start, dict):
        missing = [k for k in ("weights", "means", "covariances") if k not in start]
        if missing:
            raise ValueError(f"start: stored parameters lack {', '.join(missing)}")
        return {"start": "parameters",
                "parameters": {k: np.asarray(start[k], dtype=float) for k in
                               ("weights", "means", "covariances")}}
    labels = np.asarray(start)
    if labels.ndim != 1 or labels.dtype.kind not in "iu":
        raise ValueError(f"start: expected a 1-D array of integer labels (0 to g - 1); got "
                         f"{labels.ndim}-D {labels.dtype}")
    return {"start": "partition", "partition": [int(c) + 1 for c in labels]}


def fit_spec(params, g_min, g_max):
    """The engine's fit request for the estimator's parameters."""
    q = integer("n_factors", params["n_factors"])
    covariance = choice("covariance", params["covariance"], ("unrestricted", "equal"))
    distribution = choice("distribution", params["distribution"], ("normal", "t"))
    nu_option = choice("nu_option", params["nu_option"],
                       ("fixed", "per_component", "common", "moments"))
    nu = params["nu"]
    nu = [nu] if isinstance(nu, numbers.Real) else list(nu)
    nu = [real("nu", v) for v in nu]
    if not isinstance(params["common_d"], (bool, np.bool_)):
        raise ValueError(f"common_d must be True or False; got {params['common_d']!r}")
    if not isinstance(params["scale"], (bool, np.bool_)):
        raise ValueError(f"scale must be True or False; got {params['scale']!r}")
    stopping = choice("stopping", params.get("stopping", "aitken"), ("aitken", "legacy"))
    return {
        "g_min": g_min,
        "g_max": g_max,
        "q": q,
        "covariance": covariance,
        "common_d": bool(params["common_d"]),
        "distribution": distribution,
        "nu_option": nu_option,
        "nu": nu,
        "start": "auto",
        "random_starts": count("n_random_starts", params["n_random_starts"]),
        "subsample_percent": real("subsample", params["subsample"]),
        "kmeans_starts": count("n_kmeans_starts", params["n_kmeans_starts"]),
        "search_sample": integer("search_sample", params.get("search_sample", 100000)),
        "loadings": choice("loadings_init", params["loadings_init"], ("eigen", "random")),
        "seeds": seeds(params["random_state"]),
        "stopping": stopping,
        "starts": choice("starts", params.get("starts", "strong"), ("strong", "legacy")),
        "path": choice("path", params.get("path", "auto"), ("auto", "dense", "low-rank")),
        "acceleration": choice("acceleration", params.get("acceleration", "squarem"), ("none", "squarem")),
        "d_floor": real("d_floor", params.get("d_floor", 1e-3)),
        "tol": _tolerance(params["tol"]),
        "max_iter": integer("max_iter", params["max_iter"]),
        "scale": bool(params["scale"]),
        "threads": threads(params["n_jobs"]),
    }
