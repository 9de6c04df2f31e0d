#!/usr/bin/env python3
"""Writes the benchmark data sets: bench_1000x10.dat (1000 observations of 10
variables, three groups of 400, 350 and 250 with two factors each) and
bench_300x6.dat (300 observations of 6 variables, two groups of 150 with one
factor each). Deterministic: fixed seeds."""
import random


def mixture(rng, sizes, means, p, q, noise):
    rows = []
    for size, mean in zip(sizes, means):
        load = [[rng.uniform(-1.0, 1.0) for _ in range(q)] for _ in range(p)]
        for _ in range(size):
            z = [rng.gauss(0.0, 1.0) for _ in range(q)]
            rows.append([mean[k] + sum(load[k][l] * z[l] for l in range(q)) + rng.gauss(0.0, noise)
                         for k in range(p)])
    rng.shuffle(rows)
    return rows


def write(name, rows):
    with open(name, "w") as f:
        for r in rows:
            f.write(" ".join(f"{v:.4f}" for v in r) + "\n")


rng = random.Random(1000)
write("bench_1000x10.dat",
      mixture(rng, (400, 350, 250), ([0.0] * 10, [3.0] * 5 + [-3.0] * 5, [-3.0] * 10), 10, 2, 0.5))
rng = random.Random(300)
write("bench_300x6.dat", mixture(rng, (150, 150), ([0.0] * 6, [2.5] * 6), 6, 1, 0.6))
