"""select over (g, q), the free-parameter counts and the bootstrap of -2 log Lambda."""
import sys

import numpy as np
import pandas as pd
import pytest

import torva
from torva import MixtureOfFactorAnalyzers as MFA

QUICK = dict(n_random_starts=3, n_kmeans_starts=3, random_state=(1, 2, 3))


def test_select_fits_every_pair_and_chooses_the_smallest_criterion(three_groups):
    frame = pd.DataFrame(three_groups, columns=list("wxyz"))
    table, best = torva.select(frame, n_components=[1, 2, 3, 5], n_factors=range(1, 3), **QUICK)
    assert isinstance(table, pd.DataFrame)
    assert sorted(zip(table.n_components, table.n_factors)) == [
        (g, q) for g in (1, 2, 3, 5) for q in (1, 2)]
    assert list(table.columns[:7]) == ["n_components", "n_factors", "log_likelihood",
                                       "free_parameters", "bic", "aic", "icl"]
    assert np.all(np.isfinite(table[["log_likelihood", "bic", "aic", "icl"]].to_numpy()))
    chosen = table.loc[table.bic.idxmin()]
    assert (best.means_.shape[0], best.loadings_.shape[2]) == (chosen.n_components,
                                                               chosen.n_factors)
    assert best.log_likelihood_ == chosen.log_likelihood
    assert best.bic(frame) == pytest.approx(chosen.bic, rel=1e-6)
    assert list(best.feature_names_in_) == list("wxyz")
    by_icl = torva.select(frame, n_components=[1, 2, 3], n_factors=[1], criterion="icl", **QUICK)
    assert by_icl.best.means_.shape[0] == by_icl.table.loc[by_icl.table.icl.idxmin(),
                                                           "n_components"]


def test_select_without_pandas_gives_a_list_of_dicts(three_groups, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    table, best = torva.select(three_groups, n_components=[2], n_factors=[1], **QUICK)
    assert isinstance(table, list) and table[0]["n_components"] == 2
    assert table[0]["free_parameters"] == best.n_parameters()


@pytest.mark.parametrize("args,message", [
    (dict(criterion="likelihood"), r"criterion must be one of 'bic', 'icl', 'aic'"),
    (dict(n_components=[]), r"n_components and n_factors must each hold at least one value"),
    (dict(n_factors=[0]), r"n_factors: expected at least 1 factor, got 0"),
    (dict(covariance="full"), r"covariance must be one of"),
])
def test_select_errors(three_groups, args, message):
    with pytest.raises(ValueError, match=message):
        torva.select(three_groups, **dict(dict(n_components=[1], n_factors=[1]), **args))


# Free parameters of g = 2 components of p = 4 variables, counted by hand:
# g - 1 proportions, g p means, loadings g (pq - q(q-1)/2) or once under equal
# matrices, specific variances g p or p (common D, equal matrices), and the
# estimated degrees of freedom.
COUNTS = [
    (dict(), 1 + 8 + 2 * 4 + 8),
    # p = 4: q = 2 and 3 are beyond the bound, each covariance the full 10.
    (dict(n_factors=2), 1 + 8 + 2 * 10),
    (dict(n_factors=3), 1 + 8 + 2 * 10),
    (dict(common_d=True), 1 + 8 + 8 + 4),
    (dict(covariance="equal"), 1 + 8 + 4 + 4),
    (dict(covariance="equal", n_factors=2), 1 + 8 + 10),
    (dict(distribution="t"), 1 + 8 + 8 + 8 + 2),
    (dict(distribution="t", nu_option="common"), 1 + 8 + 8 + 8 + 1),
    (dict(distribution="t", nu_option="fixed"), 1 + 8 + 8 + 8),
    (dict(distribution="t", nu_option="moments"), 1 + 8 + 8 + 8 + 2),
]


@pytest.mark.parametrize("params,count", COUNTS, ids=[str(p) for p, _ in COUNTS])
def test_free_parameters(three_groups, params, count):
    est = MFA(2, **QUICK, **params).fit(three_groups)
    assert est.n_parameters() == count
    n = three_groups.shape[0]
    logl = np.sum(est.score_samples(three_groups))
    assert est.bic(three_groups) == pytest.approx(-2 * logl + count * np.log(n), rel=1e-12)


def test_bootstrap_lrt(three_groups):
    r = torva.bootstrap_lrt(three_groups, 1, 5, **QUICK)
    assert r.n_components == 1 and r.replicates.shape == (5,)
    assert np.all(np.isfinite(r.replicates))
    assert r.p_value == (1 + np.sum(r.replicates >= r.statistic)) / 6
    assert r.statistic == pytest.approx(
        2 * (r.alternative_model.log_likelihood_ - r.null_model.log_likelihood_), rel=1e-12)
    assert r.null_model.means_.shape[0] == 1 and r.alternative_model.means_.shape[0] == 2
    # Three well-separated groups: one component is rejected.
    assert r.statistic > r.replicates.max() and r.p_value == 1 / 6
    with pytest.raises(ValueError, match="n_replications: expected 0 or more, got -1"):
        torva.bootstrap_lrt(three_groups, 1, -1)


def test_select_passes_over_a_pair_without_a_fit():
    X = np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 1.0], [1.0, 1.0], [2.0, 0.0], [2.0, 0.0]])
    # No floor on D and the dialogue's starts: the duplicated points then leave three
    # components no start.
    table, best = torva.select(X, n_components=[1, 2, 3], n_factors=[1], random_state=1, d_floor=0.0, starts="legacy")
    skipped = table[table.n_components == 3].iloc[0]
    assert np.isnan(skipped.log_likelihood) and np.isnan(skipped.bic)
    assert best.n_components in (1, 2)
    with pytest.raises(ValueError, match="No \\(n_components, n_factors\\) pair gave a fit"):
        torva.select(X, n_components=[3, 4], n_factors=[1], random_state=1, d_floor=0.0, starts="legacy")


def test_select_ranks_every_family_in_one_table(three_groups):
    table, best = torva.select(three_groups, n_components=[2, 3], n_factors=[1],
                               covariance=["unrestricted", "equal"], common_d=[False, True], **QUICK)
    # Equal matrices have one D by nature: three families, not four.
    assert list(dict.fromkeys(table.family)) == ["normal unrestricted separate-d",
                                                 "normal unrestricted common-d", "normal equal"]
    assert len(table) == 6
    assert set(table.columns) >= {"flags", "degenerate", "identified", "covariance", "common_d"}
    candidates = table[~table.degenerate & (table.status <= 0)]
    chosen = candidates.loc[candidates.bic.idxmin()]
    assert best.get_params()["covariance"] == chosen.covariance
    assert best.get_params()["common_d"] == chosen.common_d
    assert best.log_likelihood_ == chosen.log_likelihood
    assert best.bic(three_groups) == pytest.approx(chosen.bic, rel=1e-9)


def test_select_leaves_out_factors_past_the_full_covariance(three_groups):
    # p = 4: q = 2 already counts as the full 4 x 4 covariance.
    with pytest.warns(UserWarning, match=r"n_factors \[3, 4\] not fitted: with 4 variables, q = 2"):
        table, _ = torva.select(three_groups, n_components=[1], n_factors=range(1, 5), **QUICK)
    assert list(table.n_factors) == [1, 2]
    assert list(table.identified) == [True, False]
    alone, _ = torva.select(three_groups, n_components=[1], n_factors=[3], **QUICK)
    # (table.flags is pandas' own attribute: the column is table["flags"].)
    assert "not_identified" in alone["flags"][0] and not alone["identified"][0]


def test_select_passes_over_a_degenerate_fit_unless_allowed(three_groups, monkeypatch):
    from torva import _selection
    real_fit = _selection._core.fit

    def g3_degenerate(X, names, spec):
        out = real_fit(X, names, spec)
        for f in out["fits"]:
            if f["g"] == 3:
                f["flag_bits"] |= 1 << 2  # a component too small
                f["degenerate"] = True
        return out

    monkeypatch.setattr(_selection._core, "fit", g3_degenerate)
    table, best = torva.select(three_groups, n_components=[2, 3], n_factors=[1], **QUICK)
    assert table.bic[1] < table.bic[0] and best.n_components == 2
    _, allowed = torva.select(three_groups, n_components=[2, 3], n_factors=[1],
                              allow_degenerate=True, **QUICK)
    assert allowed.n_components == 3
    with pytest.raises(ValueError, match="Every fit is degenerate .* allow_degenerate=True"):
        torva.select(three_groups, n_components=[3], n_factors=[1], **QUICK)
