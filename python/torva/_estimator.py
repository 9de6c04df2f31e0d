"""MixtureOfFactorAnalyzers: the engine as a scikit-learn estimator."""
import warnings

import numpy as np
from sklearn.base import BaseEstimator, DensityMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import check_is_fitted

from . import _core
from . import _validation as v
from ._state import restored_on_failure


def _is_dask(X):
    """Whether X is a Dask array (whose module is looked at, not imported)."""
    return type(X).__module__.startswith("dask.") and type(X).__name__ == "Array"


class MixtureOfFactorAnalyzers(DensityMixin, BaseEstimator):
    """A mixture of normal or t factor analyzers fitted by alternating ECM.

    Each of the ``n_components`` components is a normal or t distribution
    whose covariance matrix is ``B B' + D`` (``n_factors`` factors). The
    starts are found by the automatic search of the program (random starts
    and k-means starts, each fitted briefly; the best is fitted to the end),
    and the same data, settings and seeds give the same numbers as the
    command line and the dialogue.

    Parameters
    ----------
    n_components : int, default 1
        Number of components g.
    n_factors : int, default 1
        Number of factors q.
    covariance : {"unrestricted", "equal"}, default "unrestricted"
        "equal": one B and one D shared by every component.
    common_d : bool, default False
        One D for all components (always so under equal matrices).
    distribution : {"normal", "t"}, default "normal"
    nu : float or sequence of float, default 30.0
        Starting (with ``nu_option="fixed"``: fixed) degrees of freedom of t
        components: one value for all, or one per component.
    nu_option : {"per_component", "common", "fixed", "moments"}, default "per_component"
        How the degrees of freedom of t components are found: estimated per
        component, estimated in common, held fixed, or estimated per component
        from moment estimates.
    n_random_starts : int or None, default None
        Random starts, exactly as many as given (0: none). None: the
        library's default, 10, grown to ``2 * n_components`` under
        ``starts="strong"``.
    subsample : float, default 100
        Percentage of the data each random start draws from.
    n_kmeans_starts : int or None, default None
        K-means starts, counted as ``n_random_starts``.
    search_sample : int, default 100000
        With ``starts="strong"`` on more observations than this, the starts
        are fitted on this many rows drawn once from ``random_state`` (the
        final fit uses every row); 0 fits them on all rows.
    loadings_init : {"eigen", "random"}, default "eigen"
    stopping : {"aitken", "legacy"}, default "aitken"
        "aitken": the final fit stops when the Aitken-accelerated estimate of
        the log-likelihood's limit lies within ``tol`` (absolute) of its
        value; "legacy": the program's dialogue rule, a relative change below
        ``tol`` over 10 iterations (at least 11 iterations run).
    tol : float or None, default None
        Tolerance of the stopping rule, used as given; None takes the rule's
        own (1e-5 for "aitken"; for "legacy" the dialogue's 0.001 in single
        precision).
    max_iter : int, default 1500
        Iteration limit of the final fit.
    starts : {"strong", "legacy"}, default "strong"
        The start search's scheme: "strong" (k-means++ seeds, random starts
        from small random subsets, more starts as g grows) or the dialogue's.
    path : {"auto", "dense", "low-rank"}, default "auto"
        The computation: "dense" (p x p matrices), "low-rank" (O(n g p q)
        per iteration, no p x p matrix, for many variables) or "auto", the
        cheaper for the data's n, p and the model's g, q (docs/lowrank.md).
    acceleration : {"none", "squarem"}, default "squarem"
        The final fit under stopping="aitken" (dense path): "squarem"
        extrapolates from every two iterations and keeps the point only
        where the log-likelihood does not fall (docs/fitting.md); max_iter
        then counts passes over the data.
    d_floor : float, default 1e-3
        Floor of every specific variance, as a share of its variable's
        variance (0: none); "legacy" stopping and starts with ``d_floor=0``
        give the dialogue's numbers.
    scale : bool, default False
        Standardise every column first; the fitted parameters are then on the
        standardised scale, with ``centre_`` and ``scale_``.
    random_state : None, int, RandomState or three ints, default None
        The generator's seeds: three integers as the dialogue asks them, or
        one integer from which three are made. None keeps the generator's
        own state (the dialogue's first seed 0): runs repeat exactly.
    n_jobs : int or None, default None
        Engine threads: None the engine's choice (every usable core), k that
        many, -1 every core, -2 all but one. Results do not depend on it.
    warm_start : bool, default False
        True: each call of fit after the first starts from the parameters of
        the previous fit (its proportions, means and covariances B B' + D as
        stored parameters, from which the loadings are made again as from any
        stored start) in place of the start search, when the previous fit had
        the same number of components and features.

    Attributes
    ----------
    weights_ : (g,) mixing proportions
    means_ : (g, p)
    loadings_ : (g, p, q)
    specific_variances_ : (g, p)
    covariances_ : (g, p, p), ``B B' + D`` of each component (formed on access)
    path_ : str, the computation that ran ("dense" or "low-rank")
    n_passes_ : int, the final fit's passes over the data (n_iter_ and the
        extrapolations refused)
    nu_ : (g,) degrees of freedom of t components, else None
    log_likelihood_, n_iter_, converged_ : the final fit's
    lower_bound_ : the final log-likelihood (as GaussianMixture names it)
    labels_ : (n,) component of the largest posterior of each training observation
    trace_ : log-likelihood at each iteration
    starts_ : list of dicts, the start search (kind, index, log_likelihood, status, accepted)
    status_, status_text_ : the program's status code of the fit and its meaning
    status_name_ : the status by name ("ok", "nu_capped", "singular", ...)
    flags_ : comma-separated marks of a doubtful fit ("" for none): not_converged,
        likelihood_fell, small_component, at_floor, not_identified, overparameterised
    centre_, scale_ : the standardisation of a scaled fit, else None
    n_features_in_, feature_names_in_ : as in scikit-learn
    """

    def __init__(self, n_components=1, n_factors=1, covariance="unrestricted", common_d=False,
                 distribution="normal", nu=30.0, nu_option="per_component", n_random_starts=None,
                 subsample=100, n_kmeans_starts=None, loadings_init="eigen", stopping="aitken",
                 tol=None, max_iter=1500, starts="strong", d_floor=1e-3, scale=False,
                 random_state=None, n_jobs=None, warm_start=False, path="auto",
                 search_sample=100000, acceleration="squarem"):
        self.n_components = n_components
        self.n_factors = n_factors
        self.covariance = covariance
        self.common_d = common_d
        self.distribution = distribution
        self.nu = nu
        self.nu_option = nu_option
        self.n_random_starts = n_random_starts
        self.subsample = subsample
        self.n_kmeans_starts = n_kmeans_starts
        self.loadings_init = loadings_init
        self.stopping = stopping
        self.tol = tol
        self.max_iter = max_iter
        self.starts = starts
        self.d_floor = d_floor
        self.scale = scale
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.warm_start = warm_start
        self.path = path
        self.search_sample = search_sample
        self.acceleration = acceleration

    @property
    def covariances_(self):
        """(g, p, p) B B' + D of each component, formed on each access."""
        if "_fitted_model" not in self.__dict__:
            raise AttributeError("covariances_: the estimator is not fitted")
        return _core.covariances(self._fitted_model)

    # ---- fitting -------------------------------------------------------------

    def _data(self, X, reset):
        names = v.column_names(X)
        self._check_feature_names(X, reset=reset)
        arr = v.as_matrix(X)
        self._check_n_features(arr, reset=reset)
        return arr, names

    @restored_on_failure
    def fit(self, X, y=None, start=None, **dask_options):
        """Fits the mixture to X (n observations x p variables). Returns self.
        A fit that fails or is interrupted leaves the estimator as it was.
        start: None (the automatic search, or warm_start's parameters), a
        partition (n 0-based labels) or stored parameters (a dict of
        weights, means and covariances). X may be a dask.array.Array: the
        fit then runs by passes over its chunks (torva._dask.fit, which
        takes dask_options)."""
        if _is_dask(X):
            from . import _dask
            return _dask.fit(self, X, start=start, **dask_options)
        if dask_options:
            raise TypeError(f"fit got options for Dask arrays ({', '.join(dask_options)}) with X "
                            "not a dask.array.Array")
        g = v.integer("n_components", self.n_components)
        spec = v.fit_spec(self.get_params(), g, g)
        arr, names = self._data(X, reset=True)
        if arr.shape[0] < 2:
            raise ValueError(f"n_samples = {arr.shape[0]}: a mixture is fitted to at least 2 "
                             "observations")
        warm = self._warm_parameters(g, arr.shape[1])
        if start is not None:
            spec.update(v.stored_start(start))
        elif warm is not None:
            spec["start"] = "parameters"
            spec["parameters"] = warm
        result = v.engine(_core.fit, arr, names or [], spec)
        self._set_fit(result["fits"][0])
        return self

    def _warm_parameters(self, g, p):
        """The previous fit's parameters as stored parameters to start from,
        or None (no warm start asked, no previous fit, or another g or p)."""
        if not isinstance(self.warm_start, (bool, np.bool_)):
            raise ValueError(f"warm_start must be True or False; got {self.warm_start!r}")
        if not self.warm_start or not hasattr(self, "weights_"):
            return None
        if self.means_.shape != (g, p):
            return None
        return {"weights": self.weights_, "means": self.means_, "covariances": self.covariances_}

    def fit_predict(self, X, y=None):
        """Fits the mixture and returns the class of each observation."""
        return self.fit(X).labels_

    def _set_fit(self, fit):
        """The fitted attributes from one of the engine's fits (a dict of
        _core.fit); warns of a fit that ended early or did not converge."""
        g = fit["g"]
        if fit["skipped"]:
            raise ValueError(f"No starting solution was accepted for {g} components, so there is "
                             "no fit: try fewer components, more starts or other settings.")
        if fit["posteriors"] is None:
            raise ValueError(f"The fit for {g} components ended without results (status "
                             f"{fit['status']}: {fit['status_text']}).")
        if fit["status"] > 0:
            warnings.warn(f"The fit for {g} components ended early (status {fit['status']}: "
                          f"{fit['status_text']}); the parameters are those of its last "
                          "iteration.", ConvergenceWarning, stacklevel=3)
        elif fit["status"] < 0:
            warnings.warn(f"The fit for {g} components: {fit['status_text']} "
                          f"(status {fit['status']}).", UserWarning, stacklevel=3)
        elif not fit["converged"]:
            warnings.warn(f"The fit for {g} components did not converge in {fit['iterations']} "
                          "iterations; raise max_iter or tol.", ConvergenceWarning, stacklevel=3)
        m = fit["model"]
        self.weights_ = m["weights"]
        self.means_ = m["means"]
        self.loadings_ = m["loadings"]
        self.specific_variances_ = m["specific_variances"]
        self.nu_ = m["nu"]
        self.centre_ = m["centre"]
        self.scale_ = m["scale"]
        # B B' + D is formed when asked for (covariances_), not stored: at
        # thousands of variables it is g p^2 numbers.
        self._fitted_model = m
        self.path_ = fit["path"]
        self.log_likelihood_ = fit["log_likelihood"]
        self.lower_bound_ = fit["log_likelihood"]
        self.n_iter_ = fit["iterations"]
        self.n_passes_ = fit["passes"]
        self.converged_ = fit["converged"]
        self.trace_ = fit["trace"]
        self.starts_ = fit["starts"]
        self.status_ = fit["status"]
        self.status_text_ = fit["status_text"]
        self.status_name_ = fit["status_name"]
        self.flags_ = fit["flags"]
        self.labels_ = np.argmax(fit["posteriors"], axis=1).astype(np.int64)
        self._form = {k: m[k] for k in ("covariance", "common_d", "distribution", "nu_option")}

    def _model(self):
        check_is_fitted(self, "weights_")
        g, p = self.means_.shape
        model = dict(self._form)
        model.update(g=g, p=p, q=self.loadings_.shape[2], weights=self.weights_,
                     means=self.means_, loadings=self.loadings_,
                     specific_variances=self.specific_variances_, nu=self.nu_,
                     centre=self.centre_, scale=self.scale_)
        return model

    # ---- using the fitted model -----------------------------------------------

    def _scores(self, X):
        model = self._model()
        arr, _ = self._data(X, reset=False)
        return v.engine(_core.score, model, arr)

    def predict(self, X):
        """The component of the largest posterior probability of each row of X."""
        if _is_dask(X):
            from . import _dask
            return _dask.predict(self, X, "labels")
        return self._scores(X)["labels"]

    def predict_proba(self, X):
        """Posterior probabilities of the components, n x g."""
        if _is_dask(X):
            from . import _dask
            return _dask.predict(self, X, "posteriors")
        return self._scores(X)["posteriors"]

    def score_samples(self, X):
        """log f(x) of each row of X."""
        if _is_dask(X):
            from . import _dask
            return _dask.predict(self, X, "log_density")
        return self._scores(X)["log_density"]

    def score(self, X, y=None):
        """Mean log-likelihood per observation of X."""
        return float(np.mean(self.score_samples(X)))

    def _criteria(self, X):
        if _is_dask(X):
            from . import _dask
            return _dask.criteria(self, X)
        model = self._model()
        arr, _ = self._data(X, reset=False)
        return v.engine(_core.criteria, model, arr)

    def bic(self, X):
        """BIC = -2 log L + k ln n on X (smaller is better)."""
        return self._criteria(X)["bic"]

    def aic(self, X):
        """AIC = -2 log L + 2 k on X."""
        return self._criteria(X)["aic"]

    def icl(self, X):
        """ICL = BIC - 2 sum log tau of each observation's class, on X (for a
        Dask array, bic, aic and icl come from one pass of tasks over its chunks)."""
        return self._criteria(X)["icl"]

    def n_parameters(self):
        """Free parameters of the fitted model."""
        return int(_core.free_parameters(self._model()))

    def transform(self, X):
        """Factor scores of each row of X in its class (n x q):
        E(z | x) = B' (B B' + D)^-1 (x - mu) of the component predicted."""
        model = self._model()
        arr, _ = self._data(X, reset=False)
        labels = v.engine(_core.score, model, arr)["labels"]
        return v.engine(_core.factor_scores, model, arr, [int(c) for c in labels])

    def fit_transform(self, X, y=None):
        """Fits the mixture and returns the factor scores of X."""
        return self.fit(X).transform(X)

    def sample(self, n_samples=1):
        """n_samples observations drawn from the fitted mixture (in the data's
        units) and their components; the seeds are those of random_state."""
        model = self._model()
        n = v.integer("n_samples", n_samples)
        X, labels = v.engine(_core.sample, model, n, list(v.seeds(self.random_state)))
        if self.scale_ is not None:
            X = X * self.scale_ + self.centre_
        return X, labels

    def _more_tags(self):
        return {"X_types": ["2darray"], "preserves_dtype": [np.float64]}
