#!/usr/bin/env python3
"""Writes two_groups.dat: 200 observations of 3 variables in two well-separated
groups of 100 (means 0 and 6 in every variable, one common factor per group).
Deterministic: fixed seed."""
import random

rng = random.Random(20010607)
rows = []
for mean, load in ((0.0, (0.8, 0.6, 0.4)), (6.0, (0.5, -0.7, 0.6))):
    for _ in range(100):
        z = rng.gauss(0.0, 1.0)
        rows.append([mean + b * z + rng.gauss(0.0, 0.5) for b in load])
with open("two_groups.dat", "w") as f:
    for r in rows:
        f.write(" ".join(f"{v:.4f}" for v in r) + "\n")
