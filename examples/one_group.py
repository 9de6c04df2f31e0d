#!/usr/bin/env python3
"""Writes one_group.dat: 200 observations of 3 variables from one normal factor
model (mean (1, 2, 3), one factor). Deterministic: fixed seed."""
import random

rng = random.Random(20010618)
load = (1.0, 0.7, -0.5)
mean = (1.0, 2.0, 3.0)
with open("one_group.dat", "w") as f:
    for _ in range(200):
        z = rng.gauss(0.0, 1.0)
        row = [m + b * z + rng.gauss(0.0, 0.6) for m, b in zip(mean, load)]
        f.write(" ".join(f"{v:.4f}" for v in row) + "\n")
