#include "start/tweights.h"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace torva {

std::vector<Note> updatexuu(const Data& data, Model& model, int g, std::span<const double> mu, std::span<const double> var,
                            std::span<const double> w) {
    if (model.irobust == 1 || model.irobust == 2 || model.irobust == 3) {
        // Every element, including those the dialogue did not ask for.
        model.xuu = model.xuuorg;
        return {};
    }
    return tmom(data, model, g, mu, var, w);
}

// For component k: a = sum over variables of the squared variances, b = the
// weighted mean over observations and variables of the fourth powers of the
// deviations from the mean; nu = (6a - 4b) / (3a - b) solves
// b/a = 3(nu - 2)/(nu - 4), the kurtosis of a t distribution.
//
// The estimate can fail to be a usable degree of freedom: an empty membership
// column makes b 0/0, 3a = b divides by zero, and for 1.5a < b < 3a it is
// negative. Such a value is still shown on its "XUU=" line, and then the
// component starts from kNuFallback = 30 instead, announced on one console
// line: a t with 30 degrees of freedom is close to the normal distribution, so
// the fit starts from a nearly normal component and estimates nu from there,
// rather than carrying a NaN or a non-positive nu into the E-step.
std::vector<Note> tmom(const Data& data, Model& model, int g, std::span<const double> mu, std::span<const double> var,
                       std::span<const double> w) {
    std::vector<Note> notes;
    auto say = [&notes](NoteKind kind, std::vector<double> values) {
        notes.push_back(value_note(kind, std::move(values), true, false));
    };
    const int n = data.nind;
    const int p = data.natt;
    const std::size_t pp = packed_size(data.natt);
    const std::size_t gs = static_cast<std::size_t>(g);
    for (int k = 0; k < g; ++k) {
        double a = 0.0;
        for (int j = 0; j < p; ++j) {
            const double sj = var[static_cast<std::size_t>(k) * pp + ic(j, j)];
            a = a + sj * sj;
        }
        const double* mk = mu.data() + static_cast<std::size_t>(k) * p;
        double b = 0.0;
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            const double wi = w[static_cast<std::size_t>(i) * gs + k];
            const double* xi = data.row(i);
            for (int j = 0; j < p; ++j) {
                const double d = xi[j] - mk[j];
                const double d2 = d * d;
                b = b + wi * (d2 * d2);
                total = total + wi;
            }
        }
        b = b / total;
        double nu = (6.0 * a - 4.0 * b) / (3.0 * a - b);
        say(NoteKind::nu_estimate, {nu});
        if (!(std::isfinite(nu) && nu > 0.0)) {
            nu = kNuFallback;
            say(NoteKind::nu_fallback, {static_cast<double>(k + 1), nu});
        }
        model.xuu[k] = nu;
    }
    say(NoteKind::nu_closing, {});
    return notes;
}

}  // namespace torva
