"""One pass over an .npy array in memory: numpy's sum on one thread, and the
same split into T slices summed by T threads (numpy releases the GIL in the
reduction). The best of R repeats, as GB/s of the array's bytes.

    /usr/bin/python3 bench/large_n_bandwidth.py DATA.npy [--threads 15] [--repeats 5]
"""
import argparse
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ap = argparse.ArgumentParser()
ap.add_argument("data")
ap.add_argument("--threads", type=int, default=15)
ap.add_argument("--repeats", type=int, default=5)
a = ap.parse_args()
X = np.load(a.data)
flat = X.reshape(-1)
gb = X.nbytes / 1e9


def best(f):
    ts = []
    for _ in range(a.repeats):
        t = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t)
    return min(ts)


t1 = best(lambda: flat.sum())
slices = np.array_split(flat, a.threads)
with ThreadPoolExecutor(a.threads) as pool:
    tt = best(lambda: sum(pool.map(np.sum, slices)))
print(f"{gb:.3f} GB: 1 thread {t1:.4f} s ({gb / t1:.1f} GB/s); {a.threads} threads {tt:.4f} s ({gb / tt:.1f} GB/s)")
