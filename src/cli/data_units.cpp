/*
 * Rescales a model's flat arrays on a copy, so fields not touched here carry over unchanged. Each
 * array is row-major with the component as its outermost index.
 */
#include "cli/data_units.h"

#include "cli/cli_error.h"

namespace torva::cli {

Mixture to_data_units(const Mixture& m) {
    Mixture d = m;
    d.centre.clear();
    d.scale.clear();
    if (m.centre.empty() && m.scale.empty()) return d;
    const std::size_t p = static_cast<std::size_t>(m.p);
    if (m.centre.size() != p || m.scale.size() != p)
        throw CliError("the model's centre and scale must hold p = " + std::to_string(m.p) + " values each");
    const std::size_t g = static_cast<std::size_t>(m.g), q = static_cast<std::size_t>(m.q);
    // The bound admits a component only when all its values are present: with p = 2 and 5 means,
    // components 0 and 1 are converted and the odd fifth value is left as copied.
    for (std::size_t i = 0; i < g && (i + 1) * p <= m.means.size(); ++i)
        for (std::size_t k = 0; k < p; ++k) d.means[i * p + k] = m.centre[k] + m.scale[k] * m.means[i * p + k];
    for (std::size_t i = 0; i < g && (i + 1) * p * q <= m.loadings.size(); ++i)
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t l = 0; l < q; ++l)
                d.loadings[(i * p + k) * q + l] = m.scale[k] * m.loadings[(i * p + k) * q + l];
    // Variances take the square of the scale: s = 3 turns 0.5 into 4.5.
    for (std::size_t i = 0; i < g && (i + 1) * p <= m.specific_variances.size(); ++i)
        for (std::size_t k = 0; k < p; ++k)
            d.specific_variances[i * p + k] = m.scale[k] * m.scale[k] * m.specific_variances[i * p + k];
    return d;
}

}  // namespace torva::cli
