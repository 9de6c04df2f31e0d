// The model of the low-rank path: a mixture of g normal or t factor
// analyzers held as its loadings and specific variances only (g p q + g p
// numbers), never a p x p matrix. The same layouts as the library's
// Mixture: means g x p, loadings g x p x q [(i p + k) q + l], specific
// variances g x p; under equal matrices every component holds the same B, D.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torva::lowrank {

// Degrees-of-freedom options of t components (0: normal components).
enum class Nu { none = 0, fixed = 1, per_component = 2, common = 3, moments = 4 };

struct Model {
    int g = 0, p = 0, q = 0;
    bool equal = false;     // one B B' + D for all components
    bool common_d = false;  // one D for all components (always so when equal)
    Nu nu_option = Nu::none;
    std::vector<double> weights, means, loadings, d, nu;

    bool t() const { return nu_option != Nu::none; }
    std::size_t pq() const { return static_cast<std::size_t>(p) * static_cast<std::size_t>(q); }
};

// A status and its one-line reason: 0 fine, otherwise the program's code
// (5 a matrix that cannot be factored or a specific variance not above 0,
// 22 a component without weight, 3 no finite log-likelihood).
struct Outcome {
    int status = 0;
    std::string message;
    bool ok() const { return status == 0; }
};

}  // namespace torva::lowrank
