"""The estimator and select give the program's own numbers for the same data,
settings and seeds: the result script's proportions, means, specific
variances and loadings, and the report's log-likelihood at every iteration,
to the last digit."""
import numpy as np
import pytest

import torva
from conftest import EXAMPLES, dialogue_answers, report_traces, run_dialogue, script_blocks

CASES = [
    # (name, data file, estimator settings, dialogue settings)
    ("three groups, q = 1", "three_groups.dat",
     dict(n_components=3), dict(groups=3)),
    ("two factors, common D, random loadings", "three_groups.dat",
     dict(n_components=2, n_factors=2, common_d=True, loadings_init="random"),
     dict(groups=2, q=2, common_d=True, loadings=1)),
    ("equal matrices, a subsample", "three_groups.dat",
     dict(n_components=3, covariance="equal", subsample=50),
     dict(groups=3, covariance="equal", percent=50)),
    ("scaled data", "three_groups.dat",
     dict(n_components=3, scale=True), dict(groups=3, scale=True)),
    ("t components, NU per component", "outliers.dat",
     dict(n_components=2, distribution="t", nu=[10.0, 10.0]),
     dict(groups=2, t=(2, [10, 10]))),
    ("t components, common NU", "outliers.dat",
     dict(n_components=2, distribution="t", nu=8.0, nu_option="common"),
     dict(groups=2, t=(3, [8]))),
    ("t components, NU from moments", "outliers.dat",
     dict(n_components=2, distribution="t", nu_option="moments"),
     dict(groups=2, t=(4, []))),
]


# The dialogue's rules: its stopping test and starts, no floor on D.
LEGACY = dict(stopping="legacy", starts="legacy", d_floor=0.0)


def estimator_blocks(est):
    return (est.weights_, est.means_, est.specific_variances_, est.loadings_)


@pytest.mark.parametrize("name,data,mine,theirs", CASES, ids=[c[0] for c in CASES])
def test_estimator_repeats_the_dialogue(tmp_path, name, data, mine, theirs):
    X = np.loadtxt(EXAMPLES / data)
    n, p = X.shape
    starts = dict(n_random_starts=4, n_kmeans_starts=3, **LEGACY)
    est = torva.MixtureOfFactorAnalyzers(random_state=(11, 22, 33), **starts, **mine).fit(X)
    answers = dialogue_answers(data, n, p, seeds=(11, 22, 33), random_starts=4, kmeans_starts=3,
                               **theirs)
    numbers, report = run_dialogue(tmp_path, EXAMPLES / data, answers)
    g, q = est.means_.shape[0], est.loadings_.shape[2]
    blocks, rest = script_blocks(numbers, g, p, q)
    assert rest == []
    for what, want, got in zip(("weights", "means", "specific variances", "loadings"), blocks,
                               estimator_blocks(est)):
        np.testing.assert_array_equal(got, want, err_msg=what)
    assert report_traces(report) == [list(est.trace_)]


def test_select_repeats_a_range_of_g(tmp_path, three_groups):
    table, best = torva.select(three_groups, n_components=range(1, 5), n_factors=[1],
                               random_state=(1, 2, 3), n_random_starts=4, n_kmeans_starts=3,
                               **LEGACY)
    answers = dialogue_answers("three_groups.dat", 150, 4, groups=(1, 4), random_starts=4,
                               kmeans_starts=3)
    numbers, report = run_dialogue(tmp_path, EXAMPLES / "three_groups.dat", answers)
    traces = report_traces(report)
    assert len(traces) == 4
    by_g = {}
    for g, trace in zip(range(1, 5), traces):
        row = table[table.n_components == g].iloc[0]
        # The fit's log-likelihood is that of its final E-step, after the last
        # iteration's update of the proportions and means.
        assert row.log_likelihood == pytest.approx(trace[-1], rel=1e-6, abs=0)
        assert row.iterations == len(trace)
        by_g[g], numbers = script_blocks(numbers, g, 4, 1)
    assert numbers == []
    g_best = int(table.loc[table.bic.idxmin(), "n_components"])
    for want, got in zip(by_g[g_best], estimator_blocks(best)):
        np.testing.assert_array_equal(got, want)
