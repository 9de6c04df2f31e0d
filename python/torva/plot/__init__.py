"""Figures for choosing and judging a mixture (matplotlib).

Each function draws on the axes it is given (or on new axes) and returns
them:

- criterion: BIC (or ICL, AIC) against g, one line per q, the chosen model marked;
- classification: the data on two variables, or on their first two principal
  axes, coloured by class, with each component's 95% ellipse and the
  uncertain observations marked;
- bootstrap: the bootstrap distribution of -2 log Lambda with the observed
  value and the p-value;
- trace: the log-likelihood by iteration of a fit.

``python3 -m torva.plot DIR`` draws them as PNG files from the command line's
results.json and assignments.csv in DIR.
"""
import math

import numpy as np

__all__ = ["criterion", "classification", "bootstrap", "trace"]


def _axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt
    _, ax = plt.subplots()
    return ax


def _number(x):
    return math.nan if x is None else float(x)


def _criterion_rows(results):
    """(g, q, {criterion: value}) rows of a select table (a DataFrame or a
    list of dicts) or of a results.json dict, and the marked (g, q) if the
    results name one."""
    chosen = {}
    if isinstance(results, dict) and "fits" in results:
        rows = [{"n_components": f["g"], "n_factors": f["q"],
                 **{c: (math.nan if f.get("skipped") else _number(f.get(c)))
                    for c in ("bic", "icl", "aic")}} for f in results["fits"]]
        for c, pick in (results.get("chosen") or {}).items():
            if pick:
                chosen[c] = (pick["g"], pick["q"])
        return rows, chosen
    if hasattr(results, "to_dict"):
        return results.to_dict("records"), chosen
    return list(results), chosen


def criterion(results, criterion="bic", ax=None):
    """The criterion (smaller is better) against the number of components,
    one line per number of factors; the chosen model marked with a star.
    results: the table of torva.select, or a results.json dict."""
    if criterion not in ("bic", "icl", "aic"):
        raise ValueError(f"criterion must be 'bic', 'icl' or 'aic'; got {criterion!r}")
    ax = _axes(ax)
    rows, chosen = _criterion_rows(results)
    if not rows:
        raise ValueError("no fits to plot")
    best, best_value = None, math.inf
    for q in sorted({int(r["n_factors"]) for r in rows}):
        line = sorted((int(r["n_components"]), _number(r.get(criterion)))
                      for r in rows if int(r["n_factors"]) == q)
        ax.plot([g for g, _ in line], [y for _, y in line], marker="o", label=f"q = {q}")
        for g, y in line:
            if np.isfinite(y) and y < best_value:
                best, best_value = (g, q), y
    mark = chosen.get(criterion, best)
    if mark is not None:
        y = next(_number(r.get(criterion)) for r in rows
                 if (int(r["n_components"]), int(r["n_factors"])) == tuple(mark))
        ax.plot([mark[0]], [y], marker="*", markersize=18, color="black", linestyle="none",
                label=f"chosen: g = {mark[0]}, q = {mark[1]}")
    ax.set_xlabel("number of components g")
    ax.set_ylabel(criterion.upper())
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.legend()
    return ax


def _radius2(nu, level=0.95):
    """Squared radius of the level region of a bivariate normal (nu None) or
    t with nu degrees of freedom, in units of its scale matrix: -2 ln(1 -
    level), or 2 F(level; 2, nu) = nu ((1 - level)^(-2 / nu) - 1)."""
    alpha = 1.0 - level
    if nu is None or not np.isfinite(nu):
        return -2.0 * math.log(alpha)
    return nu * (alpha ** (-2.0 / nu) - 1.0)


def _in_data_units(estimator):
    means, cov = estimator.means_, estimator.covariances_
    if getattr(estimator, "scale_", None) is not None:
        s = estimator.scale_
        means = means * s + estimator.centre_
        cov = cov * s[None, :, None] * s[None, None, :]
    return means, cov


def classification(X, estimator=None, *, labels=None, max_posterior=None, means=None,
                   covariances=None, nu=None, variables=None, uncertain=0.8, ax=None):
    """The observations on two variables (``variables``: two column numbers
    or names) or, by default with more than two variables, on the first two
    principal axes of X, coloured by class, each component's 95% region
    drawn as an ellipse and the observations whose largest posterior is
    below ``uncertain`` marked with a cross.

    The classes and components come from a fitted ``estimator`` or are given
    (``labels``, 0-based; ``max_posterior``; ``means`` g x p and
    ``covariances`` g x p x p in the data's units; ``nu`` for t components)."""
    ax = _axes(ax)
    names = [str(c) for c in X.columns] if hasattr(X, "columns") else None
    X = np.asarray(X, dtype=float)
    if X.ndim != 2 or X.shape[1] < 2:
        raise ValueError(f"X must have at least two columns to plot; its shape is {X.shape}")
    n, p = X.shape
    if estimator is not None:
        proba = estimator.predict_proba(X)
        labels = np.argmax(proba, axis=1)
        max_posterior = proba.max(axis=1)
        means, covariances = _in_data_units(estimator)
        nu = estimator.nu_
    if labels is None:
        raise ValueError("give a fitted estimator or the labels of the observations")
    labels = np.asarray(labels, dtype=int)
    if labels.shape != (n,):
        raise ValueError(f"labels must hold one class per observation ({n}); got {labels.shape}")
    if variables is None and p > 2:
        centre = X.mean(axis=0)
        _, s, vt = np.linalg.svd(X - centre, full_matrices=False)
        axes = vt[:2].T
        share = s[:2] ** 2 / np.sum(s ** 2)
        xlabel = f"principal axis 1 ({100 * share[0]:.0f}% of the variance)"
        ylabel = f"principal axis 2 ({100 * share[1]:.0f}% of the variance)"
    else:
        if variables is None:
            variables = (0, 1)
        if len(variables) != 2:
            raise ValueError(f"variables must name two columns; got {variables!r}")
        index = [names.index(c) if isinstance(c, str) and names and c in names else c
                 for c in variables]
        for c in index:
            if isinstance(c, str) or not 0 <= int(c) < p:
                raise ValueError(f"variable {c!r} is not a column of X ({p} columns)")
        index = [int(c) for c in index]
        centre = np.zeros(p)
        axes = np.zeros((p, 2))
        axes[index[0], 0] = axes[index[1], 1] = 1.0
        xlabel, ylabel = ((names[i] if names else f"variable {i + 1}") for i in index)
    xy = (X - centre) @ axes
    import matplotlib.patches as patches
    count = max(int(labels.max()) + 1, 0 if means is None else len(means))
    colours = [f"C{i % 10}" for i in range(count)]
    for k in np.unique(labels):
        pts = xy[labels == k]
        ax.scatter(pts[:, 0], pts[:, 1], s=14, color=colours[k], label=f"class {k + 1}")
    if means is not None and covariances is not None:
        means = np.asarray(means, dtype=float)
        covariances = np.asarray(covariances, dtype=float)
        for k in range(len(means)):
            centre_k = (means[k] - centre) @ axes
            s2 = axes.T @ covariances[k] @ axes
            values, vectors = np.linalg.eigh(s2)
            r2 = _radius2(None if nu is None else float(np.asarray(nu)[k]))
            angle = math.degrees(math.atan2(vectors[1, 1], vectors[0, 1]))
            ax.add_patch(patches.Ellipse(
                centre_k, 2 * math.sqrt(r2 * max(values[1], 0.0)),
                2 * math.sqrt(r2 * max(values[0], 0.0)), angle=angle, fill=False,
                color=colours[k], linewidth=1.5))
            ax.plot([centre_k[0]], [centre_k[1]], marker="+", markersize=12, color=colours[k])
    if max_posterior is not None:
        doubt = np.asarray(max_posterior, dtype=float) < uncertain
        if doubt.any():
            ax.scatter(xy[doubt, 0], xy[doubt, 1], s=50, marker="x", color="black",
                       label=f"largest posterior below {uncertain:g}")
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.legend(fontsize="small")
    return ax


def bootstrap(result, replicates=None, p_value=None, ax=None, n_components=None):
    """The bootstrap distribution of -2 log Lambda as a histogram with the
    observed value and the p-value. result: a torva.BootstrapLRT, the
    "bootstrap" object of results.json, or the observed statistic (then give
    replicates and p_value)."""
    ax = _axes(ax)
    if isinstance(result, dict):
        statistic, replicates = result["statistic"], result["replicates"]
        p_value, n_components = result.get("p_value"), result.get("g")
    elif hasattr(result, "replicates"):
        statistic, replicates = result.statistic, result.replicates
        p_value, n_components = result.p_value, result.n_components
    else:
        statistic = result
    values = np.array([_number(r) for r in (replicates if replicates is not None else [])])
    values = values[np.isfinite(values)]
    if values.size:
        ax.hist(values, bins=max(5, min(30, values.size // 3 or 1)), color="C0", alpha=0.7,
                label=f"{values.size} bootstrap replicates")
    label = f"observed {_number(statistic):.4g}"
    if p_value is not None:
        label += f" (p = {_number(p_value):.3g})"
    ax.axvline(_number(statistic), color="C3", linewidth=2, label=label)
    ax.set_xlabel("-2 log Lambda")
    ax.set_ylabel("replicates")
    if n_components is not None:
        ax.set_title(f"g = {n_components} against g = {n_components + 1}")
    ax.legend()
    return ax


def trace(fit, ax=None):
    """The log-likelihood at each iteration of a fit: a fitted estimator, a
    fit of results.json, or the values themselves."""
    ax = _axes(ax)
    if isinstance(fit, dict):
        values, title = fit.get("trace") or [], f"g = {fit.get('g')}, q = {fit.get('q')}"
    elif hasattr(fit, "trace_"):
        values = fit.trace_
        title = f"g = {len(fit.weights_)}, q = {fit.loadings_.shape[2]}"
    else:
        values, title = fit, None
    values = np.array([_number(x) for x in values])
    ax.plot(np.arange(1, values.size + 1), values, marker=".")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    ax.xaxis.get_major_locator().set_params(integer=True)
    if title:
        ax.set_title(title)
    return ax
