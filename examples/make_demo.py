#!/usr/bin/env python3
"""Writes demo.dat: 60 observations of 3 variables in three visible groups of
20 (group centres (0, 0, 0), (6, 6, 0) and (0, 6, 6), unit spread, a shared
factor inside each group). Deterministic: a fixed seed; run it again to get
the same file."""
import random

rng = random.Random(20010607)
centres = [(0.0, 0.0, 0.0), (6.0, 6.0, 0.0), (0.0, 6.0, 6.0)]
loadings = [(0.8, 0.5, 0.3), (0.3, 0.8, 0.5), (0.5, 0.3, 0.8)]
with open("demo.dat", "w") as out:
    for centre, load in zip(centres, loadings):
        for _ in range(20):
            f = rng.gauss(0.0, 1.0)
            row = [c + l * f + rng.gauss(0.0, 0.6) for c, l in zip(centre, load)]
            out.write(" ".join("%8.4f" % v for v in row) + "\n")
