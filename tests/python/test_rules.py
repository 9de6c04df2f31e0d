"""The rulebook through the estimator: each request of the shared table
(tests/rules/requests.txt, also read by the library's and the command line's
tests) gets the same verdict, a ValueError naming the row's first parameter
with the library's own message, or a fit."""
import ast
import math
import pathlib
import re

import pytest

import torva
from torva import _core

TABLE = pathlib.Path(__file__).resolve().parents[1] / "rules" / "requests.txt"
QUICK = dict(n_components=2, n_random_starts=2, n_kmeans_starts=2, random_state=(1, 2, 3))


def _value(text):
    """A value of the table: a Python literal, or nan / inf."""
    if text in ("nan", "inf"):
        return math.inf if text == "inf" else math.nan
    return ast.literal_eval(text)


def _rows():
    rows = []
    for number, line in enumerate(TABLE.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        verdict, _, _, words = (c.strip() for c in line.split("|"))
        if words == "-":
            continue
        params = [tuple(w.split("=", 1)) for w in words.split()]
        rows.append(pytest.param(verdict, [(k, _value(v)) for k, v in params], id=f"line {number}"))
    return rows


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("verdict,params", _rows())
def test_the_table_of_requests_through_the_estimator(three_groups, verdict, params):
    est = torva.MixtureOfFactorAnalyzers(**dict(QUICK, **dict(params)))
    if verdict == "ok":
        est.fit(three_groups)
        assert est.weights_.shape == (est.n_components,)
        return
    first = params[0][0]
    assert torva._validation.parameter_name(verdict) == first
    with pytest.raises(ValueError, match=f"^{re.escape(first)}: ") as caught:
        est.fit(three_groups)
    # The library's message as it is: the engine's own error carries it too.
    with pytest.raises(_core.RequestError) as raw:
        _core.fit(three_groups, [], torva._validation.fit_spec(est.get_params(), est.n_components,
                                                              est.n_components))
    assert raw.value.field == verdict
    assert str(caught.value) == f"{first}: {raw.value.message}"
