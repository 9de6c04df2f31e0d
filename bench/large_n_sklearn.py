"""Whole-run time of scikit-learn's GaussianMixture (full covariances, one
init) on an .npy, beside `torva fit` on the same file; prints the run's time,
iterations and the total log-likelihood (n times the mean sklearn reports).

    /usr/bin/python3 bench/large_n_sklearn.py DATA.npy [--g 4] [--n-init 1]

--n-init 20 gives it as many starts as torva's defaults at g = 4 (10 random
and 10 k-means starts); its threads follow OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS.
"""
import argparse
import time

import numpy as np
from sklearn.mixture import GaussianMixture

ap = argparse.ArgumentParser()
ap.add_argument("data")
ap.add_argument("--g", type=int, default=4)
ap.add_argument("--n-init", type=int, default=1)
a = ap.parse_args()
X = np.load(a.data)
gm = GaussianMixture(n_components=a.g, covariance_type="full", n_init=a.n_init, random_state=0)
t = time.perf_counter()
gm.fit(X)
t = time.perf_counter() - t
ll = gm.score(X) * X.shape[0]
print(f"GaussianMixture: {t:.2f} s, {gm.n_iter_} iterations, converged {gm.converged_}, "
      f"log-likelihood {ll:.6e} (lower_bound_ x n {gm.lower_bound_ * X.shape[0]:.6e})")
