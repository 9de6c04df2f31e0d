"""The library's own rules, checked against computations of their own: the
log-likelihood reported is that of the parameters reported (scipy's
densities of B B' + D), the stopping rule ends near the limit a tight
tolerance reaches, and the floor of D lets data with a constant column fit."""
import warnings

import numpy as np
import pytest
from scipy import stats
from sklearn.datasets import load_iris, load_wine

import torva

MFA = torva.MixtureOfFactorAnalyzers
QUICK = dict(n_random_starts=4, n_kmeans_starts=4, random_state=3)


def independent_log_likelihood(est, X):
    """log L of X under the fitted parameters, from the full covariances
    formed here and scipy's densities (no code of the engine)."""
    Z = X if est.scale_ is None else (X - est.centre_) / est.scale_
    terms = []
    for i, w in enumerate(est.weights_):
        B, D = est.loadings_[i], est.specific_variances_[i]
        cov = B @ B.T + np.diag(D)
        if est.nu_ is None:
            logpdf = stats.multivariate_normal(est.means_[i], cov).logpdf(Z)
        else:
            logpdf = stats.multivariate_t(est.means_[i], cov, df=est.nu_[i]).logpdf(Z)
        terms.append(np.log(w) + logpdf)
    return float(np.sum(np.logaddexp.reduce(np.array(terms), axis=0)))


LIKELIHOOD_CASES = [
    ("normal, one D each", dict(n_components=3, n_factors=1)),
    ("normal, common D, two factors", dict(n_components=2, n_factors=2, common_d=True)),
    ("equal matrices, scaled", dict(n_components=3, n_factors=1, covariance="equal", scale=True)),
    ("t per component", dict(n_components=2, n_factors=1, distribution="t")),
    ("t common nu, scaled", dict(n_components=3, n_factors=2, distribution="t", nu_option="common",
                                 scale=True)),
]


@pytest.mark.parametrize("name,params", LIKELIHOOD_CASES, ids=[c[0] for c in LIKELIHOOD_CASES])
def test_reported_log_likelihood_is_that_of_the_reported_parameters(three_groups, name, params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = MFA(**QUICK, **params).fit(three_groups)
    assert est.log_likelihood_ == pytest.approx(independent_log_likelihood(est, three_groups),
                                                rel=1e-9, abs=0)
    assert est.score(three_groups) * len(three_groups) == pytest.approx(est.log_likelihood_, rel=1e-12)


STOPPING_CASES = [
    ("three groups, g = 3", "three", dict(n_components=3, n_factors=1)),
    ("iris, g = 2, q = 1", "iris", dict(n_components=2, n_factors=1)),
    ("iris, g = 3, q = 1", "iris", dict(n_components=3, n_factors=1)),
    ("wine, g = 3, q = 1", "wine", dict(n_components=3, n_factors=1)),
    ("wine t, g = 2, q = 2", "wine", dict(n_components=2, n_factors=2, distribution="t")),
]


@pytest.mark.parametrize("name,data,params", STOPPING_CASES, ids=[c[0] for c in STOPPING_CASES])
def test_default_stopping_ends_near_the_limit_of_a_tight_fit(three_groups, name, data, params):
    X = {"three": three_groups, "iris": load_iris().data, "wine": load_wine().data}[data]
    default = MFA(**QUICK, **params).fit(X)
    tight = MFA(**QUICK, **params, tol=1e-10, max_iter=50000).fit(X)
    assert default.converged_ and tight.converged_
    assert abs(default.log_likelihood_ - tight.log_likelihood_) < 0.05
    assert default.n_iter_ <= tight.n_iter_
    # The dialogue's rule stops the same search's best start far earlier and
    # further from the limit, which is why it is not the default.
    legacy = MFA(**QUICK, **params, stopping="legacy").fit(X)
    assert legacy.log_likelihood_ <= tight.log_likelihood_ + 1e-6


def test_the_floor_lets_a_constant_column_fit(three_groups):
    X = np.column_stack([three_groups, np.full(len(three_groups), 7.0)])
    est = MFA(3, n_factors=1, **QUICK).fit(X)
    # The constant variable's D is its floor: 1e-3 of the mean variance of the others.
    floor = 1e-3 * np.var(three_groups, axis=0).mean()
    np.testing.assert_allclose(est.specific_variances_[:, 4], floor, rtol=1e-12)
    np.testing.assert_allclose(est.means_[:, 4], 7.0, rtol=1e-12)
    assert "at_floor" not in est.flags_.split(",")  # a constant variable at its floor is no warning
    assert est.log_likelihood_ == pytest.approx(independent_log_likelihood(est, X), rel=1e-9)
    # Without the floor no start survives the zero variance.
    with pytest.raises(ValueError, match="No starting solution was accepted for 3 components"):
        MFA(3, n_factors=1, d_floor=0.0, **QUICK).fit(X)
    with pytest.raises(ValueError, match="d_floor: expected a share of at least 0 and below 1"):
        MFA(3, d_floor=-1.0).fit(three_groups)


def test_flags_of_a_model_beyond_the_bound_and_with_too_many_parameters():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(12, 6))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = MFA(2, n_factors=4, **QUICK).fit(X)
    flags = est.flags_.split(",")
    assert "not_identified" in flags  # (6 - 4)^2 < 6 + 4
    assert "overparameterised" in flags  # 1 + 12 + 2 * 21 > 12
    assert est.n_parameters() == 1 + 12 + 2 * 21


def test_gross_outliers_do_not_sink_one_component():
    # Two values of 1e6 and 1e7 among 60 x 3: one factor analysis still fits,
    # and its log-likelihood is that of its parameters.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    X[5, 0], X[17, 2] = 1e6, 1e7
    est = MFA(1, n_factors=1, **QUICK).fit(X)
    assert est.converged_
    # scipy refuses a covariance this ill-conditioned: its log-density by hand.
    cov = est.loadings_[0] @ est.loadings_[0].T + np.diag(est.specific_variances_[0])
    r = X - est.means_[0]
    logdet = np.linalg.slogdet(cov)[1]
    maha = np.einsum("ij,ij->i", r, np.linalg.solve(cov, r.T).T)
    logl = np.sum(-0.5 * (3 * np.log(2 * np.pi) + logdet + maha))
    assert est.log_likelihood_ == pytest.approx(logl, rel=1e-8)


def test_more_parameters_than_observations_are_never_chosen():
    # n = 8 < p = 20: every model has more free parameters than observations.
    X = np.random.default_rng(1).normal(size=(8, 20))
    with pytest.raises(ValueError, match="Every fit is degenerate"):
        torva.select(X, n_components=[1, 2], n_factors=[1, 2], random_state=1)
    table, _ = torva.select(X, n_components=[1, 2], n_factors=[1, 2], random_state=1, allow_degenerate=True)
    assert all("overparameterised" in f for f in table["flags"])
