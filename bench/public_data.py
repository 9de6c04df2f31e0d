"""Public data sets with known classes for the bench scripts.

scikit-learn's bundled sets (iris, wine, breast_cancer, digits) are read
directly; R's (MASS crabs, mclust's wreath, diabetes and banknote) are written
once by Rscript into a cache folder (write.csv) and read from there.

Each data set is a dict: name, X (n x p float array), y (n integer labels, or
None when the set has none), classes (the number of true classes) and note.
"""
import os
import subprocess

import numpy as np

CACHE = os.environ.get("TORVA_BENCH_DATA", os.path.join("build", "bench_data"))

_R_EXPORT = r"""
suppressMessages({library(MASS); library(mclust)})
out <- commandArgs(trailingOnly = TRUE)[1]
cr <- crabs
write.csv(data.frame(log(cr[, 4:8]), class = interaction(cr$sp, cr$sex)),
          file.path(out, "crabs.csv"), row.names = FALSE)
data(wreath, package = "mclust")
write.csv(as.data.frame(wreath), file.path(out, "wreath.csv"), row.names = FALSE)
data(diabetes, package = "mclust")
write.csv(data.frame(diabetes[, -1], class = diabetes$class),
          file.path(out, "diabetes.csv"), row.names = FALSE)
data(banknote, package = "mclust")
write.csv(data.frame(banknote[, -1], class = banknote$Status),
          file.path(out, "banknote.csv"), row.names = FALSE)
"""

_R_SETS = ("crabs", "wreath", "diabetes", "banknote")


def _export_r():
    os.makedirs(CACHE, exist_ok=True)
    if all(os.path.exists(os.path.join(CACHE, s + ".csv")) for s in _R_SETS):
        return
    subprocess.run(["Rscript", "-e", _R_EXPORT, CACHE], check=True)


def _read_csv(name):
    import pandas as pd
    _export_r()
    df = pd.read_csv(os.path.join(CACHE, name + ".csv"))
    y = None
    if "class" in df.columns:
        y = pd.factorize(df.pop("class"), sort=True)[0]
    return df.to_numpy(dtype=float), y


def _sk(loader):
    import sklearn.datasets as d
    b = getattr(d, loader)()
    return np.asarray(b.data, dtype=float), np.asarray(b.target)


def load(name):
    if name in ("iris", "wine", "breast_cancer", "digits"):
        X, y = _sk("load_" + name)
        note = {"iris": "", "wine": "", "breast_cancer": "",
                "digits": "constant and locally constant pixels"}[name]
        label = {"breast_cancer": "breast_cancer", "digits": "load_digits"}.get(name, name)
    elif name == "crabs":
        X, y = _read_csv("crabs")
        label, note = "log crabs[,4:8]", "classes sp x sex"
    elif name in ("wreath", "diabetes", "banknote"):
        X, y = _read_csv(name)
        label = name
        note = {"wreath": "drawn from 14 components; no labels",
                "diabetes": "mclust", "banknote": "mclust"}[name]
    else:
        raise KeyError(name)
    classes = 14 if name == "wreath" else len(np.unique(y))
    return {"name": name, "label": label, "X": X, "y": y, "classes": classes, "note": note}


def save_csv(ds, path):
    """The data set as a CSV with a header row (for torva fit or Rscript)."""
    p = ds["X"].shape[1]
    header = ",".join(f"x{k + 1}" for k in range(p))
    np.savetxt(path, ds["X"], delimiter=",", header=header, comments="", fmt="%.17g")
