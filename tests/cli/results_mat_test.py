#!/usr/bin/python3
"""results.mat read back with scipy.io.loadmat: a scaled fit of t components
over a range of g and q, every variable against results.json."""
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io


def main():
    torva, data = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "res")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        subprocess.run([torva, "fit", data, "--groups", "1:2", "--factors", "1:2", "--scale", "--t",
                        "per_component", "--random-starts", "2", "--kmeans-starts", "2", "--seed", "1,2,3",
                        "--quiet", "--out", out], check=True, env=env)
        with open(os.path.join(out, "results.json")) as f:
            j = json.load(f)
        m = scipy.io.loadmat(os.path.join(out, "results.mat"))
        # Column names beyond ASCII come back as the same text (a character
        # beyond 16 bits as U+FFFD).
        named = os.path.join(work, "named.csv")
        with open(data, encoding="utf-8") as f, open(named, "w", encoding="utf-8") as g:
            rows = f.read().splitlines()[1:31]
            g.write("dur\u00e9e,\u03bb,x3,\U0001d465\n" + "\n".join(rows) + "\n")
        subprocess.run([torva, "fit", named, "--groups", "1", "--quiet", "--out", out], check=True, env=env)
        names = [str(c[0]) for c in scipy.io.loadmat(os.path.join(out, "results.mat"))["columns"][0]]
        assert names == ["dur\u00e9e", "\u03bb", "x3", "\ufffd"], names

    fits = j["fits"]
    assert len(fits) == 4, len(fits)

    def row(name):
        v = m[name]
        assert v.shape == (1, len(fits)), (name, v.shape)
        return v[0]

    def same(a, b, what):
        a = np.asarray(a, dtype=float)
        b = np.asarray(b, dtype=float)
        assert a.shape == b.shape, (what, a.shape, b.shape)
        assert np.array_equal(a, b, equal_nan=True), (what, a, b)

    same(row("g"), [f["g"] for f in fits], "g")
    same(row("q"), [f["q"] for f in fits], "q")
    same(row("log_likelihood"), [f["log_likelihood"] for f in fits], "log_likelihood")
    same(row("free_parameters"), [f["free_parameters"] for f in fits], "free_parameters")
    for key in ("bic", "aic", "icl", "iterations", "status"):
        same(row(key), [f[key] for f in fits], key)
    for k, f in enumerate(fits):
        g, q, p = f["g"], f["q"], j["data"]["p"]
        same(m["weights"][0, k].ravel(), f["weights"], "weights")
        same(m["means"][0, k], f["means"], "means")                          # g x p
        same(m["specific_variances"][0, k], f["specific_variances"], "D")    # g x p
        same(m["nu"][0, k].ravel(), f["nu"], "nu")
        same(m["trace"][0, k].ravel(), f["trace"], "trace")
        loadings = np.asarray(m["loadings"][0, k], dtype=float).reshape(p, q, g)  # p x q x g
        same(np.transpose(loadings, (2, 0, 1)), f["loadings"], "loadings")
        units = np.asarray(m["data_units_loadings"][0, k], dtype=float).reshape(p, q, g)
        same(np.transpose(units, (2, 0, 1)), f["data_units"]["loadings"], "data-unit loadings")
        same(m["data_units_means"][0, k], f["data_units"]["means"], "data-unit means")
        same(m["start_log_likelihood"][0, k].ravel(),
             [math.nan if s["log_likelihood"] is None else s["log_likelihood"] for s in f["starts"]],
             "start log-likelihoods")
    same(m["centre"].ravel(), j["data"]["centre"], "centre")
    same(m["scale"].ravel(), j["data"]["scale"], "scale")
    assert [str(c[0]) for c in m["columns"][0]] == j["data"]["columns"], m["columns"]
    assert int(m["chosen_bic"][0, 0]) == j["chosen"]["bic"]["fit"] + 1
    assert int(m["chosen_icl"][0, 0]) == j["chosen"]["icl"]["fit"] + 1
    s = m["settings"][0, 0]
    assert str(s["covariance"][0]) == "unrestricted"
    assert str(s["nu_option"][0]) == "per_component"
    same(s["seeds"].ravel(), [1, 2, 3], "seeds")
    same(s["groups"].ravel(), [1, 2], "groups")
    assert str(m["command"][0]) == "fit"
    print("results.mat agrees with results.json for", len(fits), "fits")


if __name__ == "__main__":
    main()
