#!/usr/bin/env python3
"""Writes outliers.dat: 104 observations of 3 variables, one per line.

Rows 1-50 come from a normal group around (0, 0, 0), rows 51-100 from a
normal group around (6, 6, 3) with correlated variables, and rows 101-104 are
four gross outliers, each more than 25 units from both groups and in
different directions, so that no component can be formed from them. Fitted
with two t components, these four rows get the smallest t-weights; with
normal components every weight is 1.

The numbers come from Python's own generator with a fixed seed and are
written with four decimals, so the file is the same on every run:
    python3 examples/make_outliers.py > examples/outliers.dat
"""
import random

SEED = 20240611


def main():
    rng = random.Random(SEED)
    rows = []
    for _ in range(50):
        rows.append([rng.gauss(0.0, 1.0) for _ in range(3)])
    for _ in range(50):
        z1, z2, z3 = (rng.gauss(0.0, 1.0) for _ in range(3))
        # correlated second group: shared factor z1
        rows.append([6.0 + 1.2 * z1,
                     6.0 + 0.8 * z1 + 0.6 * z2,
                     3.0 + 0.5 * z1 + 0.7 * z3])
    rows += [
        [30.0, -25.0, 28.0],
        [-28.0, 31.0, -26.0],
        [35.0, 33.0, -30.0],
        [-27.0, -29.0, 34.0],
    ]
    for r in rows:
        print(" ".join(f"{v:9.4f}" for v in r))


if __name__ == "__main__":
    main()
