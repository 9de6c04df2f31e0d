import numpy as np
import torva
from torva import plot

X = np.loadtxt("examples/three_groups.dat")
table, best = torva.select(X, n_components=range(1, 6), n_factors=[1, 2], random_state=1)
print(table[["n_components", "n_factors", "log_likelihood", "bic", "icl"]].round(2))
print("chosen: g =", best.n_components, "q =", best.n_factors, "weights", best.weights_.round(3))
plot.classification(X, best).figure.savefig("classes.png")
test = torva.bootstrap_lrt(X, 3, 39, random_state=1)
print(f"-2 log Lambda, 3 against 4 components: {test.statistic:.1f}, p = {test.p_value:.2f}")
