"""Figures for choosing and judging a mixture (matplotlib).

Each function draws on the axes it is given (or on new axes) and returns
them:

- criterion: BIC (or ICL, AIC) against g, one line per model family and q,
  flagged fits ringed, the chosen model marked;
- classification: the data on two variables, or on the first two principal
  axes of the standardised data, coloured by class, with each component's
  95% ellipse and the uncertain observations marked;
- pairs: every pair of variables in a matrix of panels, coloured by class;
- bootstrap: the bootstrap distribution of -2 log Lambda with the observed
  value and the p-value;
- trace: the log-likelihood by iteration of a fit.

``python3 -m torva.plot DIR`` draws them as PNG files from the command line's
results.json and assignments.csv in DIR.
"""
import math

import numpy as np

__all__ = ["criterion", "classification", "pairs", "bootstrap", "trace"]


def _axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt
    _, ax = plt.subplots()
    return ax


def _number(x):
    return math.nan if x is None else float(x)


def _flag_names(flags):
    """The flags of a fit as a list: from a list (results.json) or a
    comma-separated text (a select table, an estimator)."""
    if flags is None or (isinstance(flags, float) and math.isnan(flags)):
        return []
    if isinstance(flags, str):
        return [f for f in flags.split(",") if f]
    return list(flags)


def _criterion_rows(results):
    """(g, q, family, flags, {criterion: value}) rows of a select table (a
    DataFrame or a list of dicts) or of a results.json dict, and the marked
    (family, g, q) if the results name one."""
    chosen = {}
    if isinstance(results, dict) and "fits" in results:
        rows = [{"n_components": f["g"], "n_factors": f["q"], "family": f.get("family"),
                 "flags": f.get("flags"), "degenerate": f.get("degenerate", False),
                 **{c: (math.nan if f.get("skipped") else _number(f.get(c)))
                    for c in ("bic", "icl", "aic")}} for f in results["fits"]]
        for c, pick in (results.get("chosen") or {}).items():
            if pick:
                chosen[c] = (pick.get("family"), pick["g"], pick["q"])
        return rows, chosen
    if hasattr(results, "to_dict"):
        return results.to_dict("records"), chosen
    return list(results), chosen


def criterion(results, criterion="bic", ax=None):
    """The criterion (smaller is better) against the number of components,
    one line per model family and number of factors; flagged fits ringed,
    degenerate ones crossed (never chosen), the chosen model marked with a
    star. results: the table of torva.select, or a results.json dict."""
    if criterion not in ("bic", "icl", "aic"):
        raise ValueError(f"criterion must be 'bic', 'icl' or 'aic'; got {criterion!r}")
    ax = _axes(ax)
    rows, chosen = _criterion_rows(results)
    if not rows:
        raise ValueError("no fits to plot")
    for r in rows:
        r["family"] = r.get("family") or None
    families = list(dict.fromkeys(r["family"] for r in rows))
    best, best_value = None, math.inf
    flagged, degenerate = [], []
    for family in families:
        for q in sorted({int(r["n_factors"]) for r in rows if r["family"] == family}):
            line = sorted(((int(r["n_components"]), _number(r.get(criterion)), r)
                           for r in rows if int(r["n_factors"]) == q and r["family"] == family),
                          key=lambda t: t[0])
            label = f"q = {q}" if len(families) == 1 else f"{family}, q = {q}"
            ax.plot([g for g, _, _ in line], [y for _, y, _ in line], marker="o", label=label)
            for g, y, r in line:
                if not np.isfinite(y):
                    continue
                if bool(r.get("degenerate")):
                    degenerate.append((g, y))
                    continue
                if _flag_names(r.get("flags")):
                    flagged.append((g, y))
                if y < best_value:
                    best, best_value = (family, g, q), y
    if flagged:
        ax.plot([g for g, _ in flagged], [y for _, y in flagged], marker="o", markersize=12,
                markerfacecolor="none", markeredgecolor="black", linestyle="none",
                label="flagged fit")
    if degenerate:
        ax.plot([g for g, _ in degenerate], [y for _, y in degenerate], marker="x", markersize=12,
                color="red", linestyle="none", label="degenerate fit (not chosen)")
    mark = chosen.get(criterion, best)
    if mark is not None:
        family, g, q = mark
        y = next((_number(r.get(criterion)) for r in rows
                  if (int(r["n_components"]), int(r["n_factors"])) == (g, q)
                  and (family is None or r["family"] == family)), math.nan)
        where = f"g = {g}, q = {q}" if len(families) == 1 else f"{family}, g = {g}, q = {q}"
        ax.plot([g], [y], marker="*", markersize=18, color="black", linestyle="none",
                label=f"chosen: {where}")
    ax.set_xlabel("number of components g")
    ax.set_ylabel(f"{criterion.upper()} (smaller is better)")
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.legend(fontsize="small" if len(families) > 1 else None)
    return ax


def _colours(count):
    """count distinct colours: the ten of the default cycle, then tab20's
    twenty, then evenly spaced hues."""
    import matplotlib
    if count <= 10:
        return [f"C{i}" for i in range(count)]
    if count <= 20:
        return [matplotlib.colormaps["tab20"](i) for i in range(count)]
    hsv = matplotlib.colormaps["hsv"]
    return [hsv(i / count) for i in range(count)]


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
        # The principal axes of the standardised data, so that no variable
        # dominates by its units alone.
        centre = X.mean(axis=0)
        sd = X.std(axis=0, ddof=1) if n > 1 else np.ones(p)
        sd = np.where(sd > 0, sd, 1.0)
        _, s, vt = np.linalg.svd((X - centre) / sd, full_matrices=False)
        axes = vt[:2].T / sd[:, None]
        share = s[:2] ** 2 / np.sum(s ** 2)
        xlabel = f"principal axis 1 ({100 * share[0]:.0f}% of the standardised variance)"
        ylabel = f"principal axis 2 ({100 * share[1]:.0f}% of the standardised variance)"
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
    colours = _colours(count)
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


def pairs(X, estimator=None, *, labels=None, variables=None, axes=None):
    """A matrix of panels, one per pair of variables (``variables``: column
    numbers or names, default every column), the observations coloured by
    class; the diagonal shows each variable's histogram. The classes come from
    a fitted ``estimator`` or are given (``labels``, 0-based). Returns the
    k x k array of axes."""
    names = [str(c) for c in X.columns] if hasattr(X, "columns") else None
    X = np.asarray(X, dtype=float)
    if X.ndim != 2 or X.shape[1] < 2:
        raise ValueError(f"X must have at least two columns to plot; its shape is {X.shape}")
    n, p = X.shape
    if estimator is not None:
        labels = estimator.predict(X)
    if labels is None:
        raise ValueError("give a fitted estimator or the labels of the observations")
    labels = np.asarray(labels, dtype=int)
    if labels.shape != (n,):
        raise ValueError(f"labels must hold one class per observation ({n}); got {labels.shape}")
    index = list(range(p)) if variables is None else [
        names.index(c) if isinstance(c, str) and names and c in names else c for c in variables]
    for c in index:
        if isinstance(c, str) or not 0 <= int(c) < p:
            raise ValueError(f"variable {c!r} is not a column of X ({p} columns)")
    index = [int(c) for c in index]
    k = len(index)
    if axes is None:
        import matplotlib.pyplot as plt
        _, axes = plt.subplots(k, k, figsize=(2.2 * k, 2.2 * k), squeeze=False)
    axes = np.asarray(axes)
    if axes.shape != (k, k):
        raise ValueError(f"axes must be a {k} x {k} array; got {axes.shape}")
    colours = _colours(int(labels.max()) + 1)
    classes = np.unique(labels)
    for r, i in enumerate(index):
        for c, j in enumerate(index):
            ax = axes[r, c]
            if r == c:
                ax.hist([X[labels == m, i] for m in classes], bins=15, stacked=True,
                        color=[colours[m] for m in classes])
            else:
                for m in classes:
                    pts = labels == m
                    ax.scatter(X[pts, j], X[pts, i], s=6, color=colours[m])
            if r == k - 1:
                ax.set_xlabel(names[j] if names else f"variable {j + 1}")
            if c == 0:
                ax.set_ylabel(names[i] if names else f"variable {i + 1}")
    return axes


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
