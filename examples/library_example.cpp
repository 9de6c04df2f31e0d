// Three components with one factor fitted to the bundled three-group data
// (the settings of three_groups_answers.txt); prints the fitted parameters in
// the order of the program's result script.
#include <cstdio>
#include <fstream>

#include "torva/torva.h"

int main(int argc, char** argv) {
    torva::Dataset data;
    data.n = 150;
    data.p = 4;
    std::ifstream in(argc > 1 ? argv[1] : "three_groups.dat");
    for (double v; in >> v;) data.x.push_back(v);

    // The dialogue's rules, to compare with its result script; a plain
    // FitRequest takes the library's own (a tighter stopping rule, a floor on D).
    torva::FitRequest request = torva::dialogue_request();
    request.g_min = request.g_max = 3;
    request.q = 1;
    request.search.random_starts = 5;
    request.search.kmeans_starts = 5;
    request.search.seeds = {1, 2, 3};
    const torva::FitOutcome fit = torva::fit(data, request).fits.front();

    std::printf("log-likelihood %.17g after %d iterations\n", fit.log_likelihood, fit.iterations);
    const torva::Mixture& m = fit.model;
    for (const auto* values : {&m.weights, &m.means, &m.specific_variances, &m.loadings})
        for (double v : *values) std::printf("%.17g\n", v);
}
