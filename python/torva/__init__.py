"""torva: mixtures of normal and t factor analyzers.

MixtureOfFactorAnalyzers is a scikit-learn estimator over the engine of the
torva program (same data, settings and seeds: the same numbers); select fits
a grid of (g, q) and chooses by BIC or ICL; bootstrap_lrt tests g against
g + 1 components; torva.plot draws the usual figures.
"""
from ._estimator import MixtureOfFactorAnalyzers
from ._selection import BootstrapLRT, Selection, bootstrap_lrt, select

__version__ = "0.1.0"

__all__ = ["MixtureOfFactorAnalyzers", "select", "bootstrap_lrt", "Selection", "BootstrapLRT"]
