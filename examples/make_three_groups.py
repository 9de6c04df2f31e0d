#!/usr/bin/env python3
"""Writes three_groups.dat (150 observations of 4 variables, plain layout, one
observation per line) and three_groups_labels.txt (the true group, 1 to 3, of
each observation, one per line).

Three groups of 50 with well-separated means; within a group the variables
follow a one-factor model x = mean + loading * f + e, with f standard normal
and e normal with standard deviation 0.5. Deterministic: a fixed seed and
normal deviates made from random.random() by the Box-Muller transform, so the
output does not depend on the library's own normal generator.
"""
import math
import random

SEED = 20240611
MEANS = [
    (0.0, 0.0, 0.0, 0.0),
    (8.0, 8.0, 0.0, 2.0),
    (0.0, 8.0, 8.0, -4.0),
]
LOADINGS = [
    (1.0, 0.8, 0.6, 0.4),
    (0.5, -0.9, 0.7, 1.0),
    (0.9, 0.3, -0.8, 0.6),
]
NOISE_SD = 0.5
PER_GROUP = 50


def main():
    rng = random.Random(SEED)
    spare = []

    def normal():
        if spare:
            return spare.pop()
        u1 = 1.0 - rng.random()  # in (0, 1]
        u2 = rng.random()
        r = math.sqrt(-2.0 * math.log(u1))
        spare.append(r * math.sin(2.0 * math.pi * u2))
        return r * math.cos(2.0 * math.pi * u2)

    rows, labels = [], []
    for k, (mean, loading) in enumerate(zip(MEANS, LOADINGS), start=1):
        for _ in range(PER_GROUP):
            f = normal()
            rows.append([m + a * f + NOISE_SD * normal() for m, a in zip(mean, loading)])
            labels.append(k)

    with open("three_groups.dat", "w") as out:
        for row in rows:
            out.write(" ".join(f"{v:9.4f}" for v in row) + "\n")
    with open("three_groups_labels.txt", "w") as out:
        for k in labels:
            out.write(f"{k}\n")


if __name__ == "__main__":
    main()
