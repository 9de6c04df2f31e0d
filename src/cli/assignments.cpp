/*
 * Builds the assignment table as one string in memory. classes picks a component for each row of
 * posteriors, and assignments_csv uses that pick both for the class column and to look up the
 * largest posterior. An empty optional vector drops its columns, tested once so that header and
 * rows agree.
 */
#include "cli/assignments.h"

#include "cli/number_text.h"

namespace torva::cli {

std::vector<int> classes(const std::vector<double>& posteriors, int n, int g) {
    std::vector<int> c(static_cast<std::size_t>(n), 0);
    for (std::size_t j = 0; j < c.size(); ++j) {
        const double* t = posteriors.data() + j * static_cast<std::size_t>(g);
        int best = 0;
        // The strict test gives component 0 for (0.4, 0.4, 0.2). A NaN in a later place never
        // wins, but one in the first place stays the pick, as comparisons with it are false.
        for (int i = 1; i < g; ++i)
            if (t[i] > t[best]) best = i;
        c[j] = best;
    }
    return c;
}

std::string assignments_csv(const AssignmentColumns& a) {
    const std::size_t g = static_cast<std::size_t>(a.g), q = static_cast<std::size_t>(a.q);
    const bool tw = !a.tweights.empty(), sc = !a.scores.empty(), ld = !a.log_density.empty();
    std::string out = "observation,class,max_posterior";
    for (std::size_t i = 1; i <= g; ++i) out += ",posterior_" + std::to_string(i);
    if (tw)
        for (std::size_t i = 1; i <= g; ++i) out += ",tweight_" + std::to_string(i);
    if (sc)
        for (std::size_t l = 1; l <= q; ++l) out += ",score_" + std::to_string(l);
    if (ld) out += ",log_density";
    out += '\n';
    const std::vector<int> c = classes(a.posteriors, a.n, a.g);
    for (std::size_t j = 0; j < c.size(); ++j) {
        const double* t = a.posteriors.data() + j * g;
        // The pick is 0-based for the lookup and 1-based in the text: a first row with posteriors
        // (0.2, 0.8) starts with observation 1, class 2 and the value 0.8.
        out += std::to_string(j + 1) + ',' + std::to_string(c[j] + 1) + ',' + number_text(t[c[j]]);
        for (std::size_t i = 0; i < g; ++i) out += ',' + number_text(t[i]);
        if (tw)
            for (std::size_t i = 0; i < g; ++i) out += ',' + number_text(a.tweights[j * g + i]);
        if (sc)
            for (std::size_t l = 0; l < q; ++l) out += ',' + number_text(a.scores[j * q + l]);
        if (ld) out += ',' + number_text(a.log_density[j]);
        out += '\n';
    }
    return out;
}

}  // namespace torva::cli
