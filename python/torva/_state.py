"""The fitted state of an estimator kept whole across a failed refit."""
import functools


def _fitted(est):
    """The fitted attributes (names ending in "_", as scikit-learn's
    check_is_fitted sees them) and the private ones a fit sets."""
    return {k: v for k, v in vars(est).items()
            if (k.endswith("_") and not k.startswith("__")) or k == "_form"}


def restored_on_failure(fit):
    """Wraps a fit method: when it raises (a ValueError, a MemoryError,
    KeyboardInterrupt), the estimator's fitted state is put back as it was
    before the call (none, for a first fit), so that it never holds the new
    data's n_features_in_ beside the old fit's parameters."""

    @functools.wraps(fit)
    def wrapper(self, *args, **kwargs):
        before = _fitted(self)
        try:
            return fit(self, *args, **kwargs)
        except BaseException:
            for k in _fitted(self):
                delattr(self, k)
            for k, v in before.items():
                setattr(self, k, v)
            raise

    return wrapper
