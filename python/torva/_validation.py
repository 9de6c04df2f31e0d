"""Checks of the data and the settings handed to the engine.

The data are handed over as they are (any real dtype, any strides): the
engine copies them once into its own storage and rejects NaN and infinity
there, naming the row and the column. Here only what numpy can tell without
a copy is checked: the kind of values and the shape.
"""
import numbers
import os

import numpy as np

from . import _core

# The program's tolerance is 0.001 held in single precision: tol=0.001 means
# that value, as on the command line by default; any other is used as given.
_PROGRAM_TOL = float(np.float32(0.001))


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


def integer(name, value, minimum):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer; got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}; got {value}")
    if value > _INT_MAX:
        raise ValueError(f"{name} must be at most {_INT_MAX}; got {value}")
    return int(value)


def real(name, value, low, high=None, low_open=True):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number; got {value!r}")
    value = float(value)
    if (value <= low if low_open else value < low) or (high is not None and value > high):
        bound = f"above {low}" if low_open else f"at least {low}"
        if high is not None:
            bound += f" and at most {high}"
        raise ValueError(f"{name} must be {bound}; got {value}")
    return value


def choice(name, value, allowed):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(repr(a) for a in allowed)}; got {value!r}")
    return value


# The generator's three seeds lie in 0 to these (its parts' moduli less 1).
_SEED_MAX = (30268, 30306, 30322)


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
    values = tuple(int(v) for v in values)
    if values[0] != 0:  # a first seed of 0 keeps the generator's own state
        for k, (value, top) in enumerate(zip(values, _SEED_MAX)):
            if not 0 <= value <= top:
                raise ValueError(f"random_state: seed {k + 1} must lie in 0 to {top}; got {value}")
    return values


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


def _tolerance(tol, stopping):
    """None: the stopping rule's own tolerance; under the legacy rule 0.001
    is the program's (0.001 in single precision)."""
    if tol is None:
        return None
    tol = real("tol", tol, 0.0)
    return _PROGRAM_TOL if stopping == "legacy" and tol == 0.001 else tol


def fit_spec(params, g_min, g_max):
    """The engine's fit request for the estimator's parameters."""
    q = integer("n_factors", params["n_factors"], 1)
    covariance = choice("covariance", params["covariance"], ("unrestricted", "equal"))
    distribution = choice("distribution", params["distribution"], ("normal", "t"))
    nu_option = choice("nu_option", params["nu_option"],
                       ("fixed", "per_component", "common", "moments"))
    nu = params["nu"]
    nu = [nu] if isinstance(nu, numbers.Real) else list(nu)
    if not nu:
        raise ValueError("nu must be a number or one number per component")
    nu = [real("nu", v, 0.0) for v in nu]
    if len(nu) not in (1, g_max):
        raise ValueError(f"nu must be one number or {g_max} (one per component); got {len(nu)}")
    if not isinstance(params["common_d"], (bool, np.bool_)):
        raise ValueError(f"common_d must be True or False; got {params['common_d']!r}")
    if not isinstance(params["scale"], (bool, np.bool_)):
        raise ValueError(f"scale must be True or False; got {params['scale']!r}")
    random_starts = integer("n_random_starts", params["n_random_starts"], 0)
    kmeans_starts = integer("n_kmeans_starts", params["n_kmeans_starts"], 0)
    if random_starts == 0 and kmeans_starts == 0:
        raise ValueError("n_random_starts and n_kmeans_starts are both 0, so no start was asked for: "
                         "give at least one random or k-means start")
    if random_starts + kmeans_starts > _INT_MAX:
        raise ValueError(f"n_random_starts + n_kmeans_starts must be at most {_INT_MAX}; got "
                         f"{random_starts + kmeans_starts}")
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
        "random_starts": random_starts,
        "subsample_percent": real("subsample", params["subsample"], 0.0, 100.0),
        "kmeans_starts": kmeans_starts,
        "loadings": choice("loadings_init", params["loadings_init"], ("eigen", "random")),
        "seeds": seeds(params["random_state"]),
        "stopping": stopping,
        "starts": choice("starts", params.get("starts", "strong"), ("strong", "legacy")),
        "d_floor": real("d_floor", params.get("d_floor", 1e-3), 0.0, 1.0, low_open=False),
        "tol": _tolerance(params["tol"], stopping),
        "max_iter": integer("max_iter", params["max_iter"], 1),
        "scale": bool(params["scale"]),
        "threads": threads(params["n_jobs"]),
    }
