"""python3 -m torva.plot DIR [--out OUT] [--data FILE]

Draws the figures of a command-line run from DIR/results.json (and
DIR/assignments.csv with the data file for the classification, which must be
the one results.json lists for its run) as PNG files
in OUT (DIR by default): bic.png and icl.png (the criterion against g, one
line per q), trace.png (the log-likelihood by iteration of the BIC-chosen
fit), classification.png (the data coloured by class with the components'
95% ellipses) and, for a bootstrap run, bootstrap.png. Prints the name of
each file written; a run that cannot be read is one line on stderr, exit 2.
"""
import argparse
import csv
import json
import os
import sys
import zlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import bootstrap, classification, criterion, trace  # noqa: E402


class RunError(Exception):
    pass


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise RunError(f"cannot read {path}: {e.strerror}") from None
    except json.JSONDecodeError as e:
        raise RunError(f"{path}, line {e.lineno}, column {e.colno}: {e.msg}") from None


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def read_table(path):
    """A CSV, TSV or whitespace-separated table of numbers with an optional
    first row of names: (names or None, n x p array)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError as e:
        raise RunError(f"cannot read the data file {path}: {e.strerror}") from None
    if not lines:
        raise RunError(f"{path}: the data file is empty")
    sep = "," if "," in lines[0] else ("\t" if "\t" in lines[0] else None)
    rows = [[cell.strip() for cell in line.split(sep)] for line in lines]
    names = None
    if not all(_is_number(c) for c in rows[0]):
        names, rows = rows[0], rows[1:]
    try:
        data = np.array([[float(c) for c in row] for row in rows], dtype=float)
    except ValueError:
        raise RunError(f"{path}: the data are not a table of numbers") from None
    return names, data


def read_assignments(path):
    """(classes 0-based, largest posteriors) of assignments.csv."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        raise RunError(f"cannot read {path}: {e.strerror}") from None
    try:
        labels = np.array([int(r["class"]) - 1 for r in rows])
        top = np.array([float(r["max_posterior"]) for r in rows])
    except (KeyError, TypeError, ValueError):
        raise RunError(f"{path}: expected the columns class and max_posterior") from None
    return labels, top


def check_same_run(run_dir, results, name):
    """RunError unless DIR/name is the file results.json lists for its run
    (same size and CRC-32): a run ended while its files were put in place
    leaves the files of two runs in one folder."""
    files = results.get("files")
    if not isinstance(files, dict):
        return  # written before runs were recorded
    path = os.path.join(run_dir, name)
    entry = files.get(name)
    mixed = RunError(f"{path} is not the file of the run of {os.path.join(run_dir, 'results.json')} "
                     f"(run {results.get('run_id')}): the folder mixes two runs; fit again")
    if not isinstance(entry, dict):
        raise mixed
    crc, size = 0, 0
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                crc = zlib.crc32(block, crc)
                size += len(block)
    except OSError as e:
        raise RunError(f"cannot read {path}: {e.strerror}") from None
    if size != entry.get("bytes") or f"{crc:08x}" != entry.get("crc32"):
        raise mixed


def _data_of(results, run_dir, data_file):
    info = results.get("data") or {}
    candidates = [data_file] if data_file else []
    if info.get("file"):
        candidates += [info["file"], os.path.join(run_dir, info["file"]),
                       os.path.join(run_dir, os.path.basename(info["file"]))]
    path = next((c for c in candidates if c and os.path.isfile(c)), None)
    if path is None:
        raise RunError("the data file of the run was not found (give it with --data)")
    names, data = read_table(path)
    columns, p = info.get("columns") or [], info.get("p")
    if names and columns and all(c in names for c in columns):
        data = data[:, [names.index(c) for c in columns]]
    elif p is not None and data.shape[1] != p:
        raise RunError(f"{path} has {data.shape[1]} columns where the run used {p}")
    return data, columns or names


def _chosen_fit(results):
    fits = results.get("fits") or []
    pick = (results.get("chosen") or {}).get("bic")
    if pick and pick.get("fit") is not None and 0 <= pick["fit"] < len(fits):
        return fits[pick["fit"]]
    usable = [f for f in fits if not f.get("skipped") and f.get("bic") is not None]
    return min(usable, key=lambda f: f["bic"]) if usable else None


def _components(fit):
    """Means and covariance matrices of a fit in the data's units."""
    from .. import _core
    units = fit.get("data_units") or {}
    means = np.array(units.get("means", fit["means"]), dtype=float)
    loadings = np.array(units.get("loadings", fit["loadings"]), dtype=float)
    d = np.array(units.get("specific_variances", fit["specific_variances"]), dtype=float)
    g, p = means.shape
    model = {"g": g, "p": p, "q": loadings.shape[2], "covariance": "unrestricted",
             "common_d": False, "distribution": "t" if fit.get("nu") else "normal",
             "weights": np.array(fit["weights"], dtype=float), "means": means,
             "loadings": loadings, "specific_variances": d,
             "nu": None if not fit.get("nu") else np.array(fit["nu"], dtype=float)}
    return means, _core.covariances(model), model["nu"]


def draw(run_dir, out_dir, data_file=None):
    results = _read_json(os.path.join(run_dir, "results.json"))
    if not isinstance(results, dict) or "fits" not in results:
        raise RunError(f"{os.path.join(run_dir, 'results.json')}: no \"fits\" in it")
    os.makedirs(out_dir, exist_ok=True)
    written, notes = [], []

    def save(ax, name):
        path = os.path.join(out_dir, name)
        ax.figure.tight_layout()
        ax.figure.savefig(path, dpi=80)
        plt.close(ax.figure)
        written.append(path)

    if any(not f.get("skipped") for f in results["fits"]):
        for c in ("bic", "icl"):
            save(criterion(results, c), f"{c}.png")
    fit = _chosen_fit(results)
    if fit is not None and fit.get("trace"):
        save(trace(fit), "trace.png")
    if fit is not None:
        check_same_run(run_dir, results, "assignments.csv")
        try:
            data, names = _data_of(results, run_dir, data_file)
            labels, top = read_assignments(os.path.join(run_dir, "assignments.csv"))
            if labels.shape[0] != data.shape[0]:
                raise RunError(f"assignments.csv has {labels.shape[0]} rows for "
                               f"{data.shape[0]} observations")
            if data.shape[1] < 2:
                raise RunError("one variable: nothing to draw in the plane")
            means, cov, nu = _components(fit)
            import pandas as pd
            frame = pd.DataFrame(data, columns=names) if names else data
            save(classification(frame, labels=labels, max_posterior=top, means=means,
                                covariances=cov, nu=nu), "classification.png")
        except RunError as e:
            notes.append(f"classification.png not drawn: {e}")
    if results.get("bootstrap"):
        save(bootstrap(results["bootstrap"]), "bootstrap.png")
    return written, notes


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m torva.plot",
                                     description="Figures of a torva command-line run as PNG files.")
    parser.add_argument("dir", help="the --out directory of a torva fit or bootstrap run")
    parser.add_argument("--out", help="where the PNG files go (default: DIR)")
    parser.add_argument("--data", help="the data file, when it is not where results.json says")
    args = parser.parse_args(argv)
    try:
        written, notes = draw(args.dir, args.out or args.dir, args.data)
    except RunError as e:
        print(f"torva.plot: {e}", file=sys.stderr)
        return 2
    for note in notes:
        print(f"torva.plot: {note}", file=sys.stderr)
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
