"""Writes n x p float64 observations of g well-separated groups as a .npy
(in chunks through a memory map, so the writer never holds the array) and,
with --partition, the true groups as a one-column partition file.

    python3 bench/large_n_data.py OUT.npy N [--p 10] [--g 4] [--partition OUT.txt]
"""
import argparse

import numpy as np

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("n", type=int)
ap.add_argument("--p", type=int, default=10)
ap.add_argument("--g", type=int, default=4)
ap.add_argument("--partition")
a = ap.parse_args()
rng = np.random.default_rng(1)
centres = rng.normal(scale=4.0, size=(a.g, a.p))
x = np.lib.format.open_memmap(a.out, mode="w+", dtype=np.float64, shape=(a.n, a.p))
labels = open(a.partition, "w") if a.partition else None
chunk = 1 << 20
for j in range(0, a.n, chunk):
    m = min(chunk, a.n - j)
    z = rng.integers(0, a.g, size=m)
    x[j:j + m] = centres[z] + rng.normal(size=(m, a.p))
    if labels:
        labels.write("\n".join(map(str, z + 1)) + "\n")
x.flush()
del x
