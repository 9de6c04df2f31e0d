/*
 * Scores the last fit from its parameter count and the state's twologl, so calcbic must run before
 * another fit replaces that value.
 */
#include "analyses/information_criterion.h"

#include <cmath>


namespace torva {

long long free_parameters(int g, int p, int q) {
    const long long G = g, P = p, Q = q;
    // Q (Q - 1) is even, so the halving is exact: g = 2, p = 5, q = 2 gives 2 + 10 + 5 + 2 * 9 - 1
    // = 34.
    return G + G * P + P + G * (P * Q - Q * (Q - 1) / 2) - 1;
}

double bic(long long d, int n, double twologl) {
    // ln(n) is taken in single precision and widened before the product.
    const double lnn = static_cast<double>(std::log(static_cast<float>(n)));
    return static_cast<double>(d) * lnn - twologl;
}

double calcbic(State& s, int g, int r, std::vector<std::vector<double>>& xlltab) {
    // With twologl 0, after a fit without results, this is the bare penalty d ln(n).
    const double value = bic(free_parameters(g, s.natt, s.nattq), s.nind, s.twologl);
    const double m2logl = -s.twologl;
    if (xlltab.size() <= static_cast<std::size_t>(r)) xlltab.resize(static_cast<std::size_t>(r) + 1);
    std::vector<double>& column = xlltab[static_cast<std::size_t>(r)];
    if (column.size() <= static_cast<std::size_t>(g)) column.resize(static_cast<std::size_t>(g) + 1, 0.0);
    column[static_cast<std::size_t>(g)] = m2logl;
    return value;
}

}  // namespace torva
