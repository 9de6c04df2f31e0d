// A sample of n observations of p variables from the fitted g-component
// normal factor model in the model's t and xmu (q its factors) and xb, xd,
// drawn from rng: component sizes from the proportions (rannt),
// errors from N(mu_i, D_i) and factors from N(0, I_q) (mvng, mvnorm).
// No sample (y unchanged) when a component draws fewer than 2 observations,
// unless small_groups. labels_out, when not empty, receives the 0-based
// component of each row. Returns the lines for the caller to write, in order
// (rannt's and mvnorm's; a console line when the work storage cannot be had).
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"
#include "numeric/status.h"

namespace torva {

// The sample's size and the fitted factor model it is drawn from
// (xd: g x p, xb: g x p x q).
struct SampleRequest {
    int n = 0, p = 0, g = 0;
    std::span<const double> xd, xb;
};
// Where it goes: y (n x p) and, when not empty, labels_out (n).
struct SampleOut {
    std::span<double> y;
    std::span<int> labels_out = {};
};
[[nodiscard]] std::vector<Note> makesample(const Model& model, Rng& rng, const SampleRequest& req, SampleOut out,
                                          bool small_groups = false);
// Component sizes from n uniforms and the proportions t; status 1 and a report line (returned)
// when some component gets fewer than 2. A uniform above the last cumulative
// proportion goes to the last component.
[[nodiscard]] std::vector<Note> rannt(std::span<const double> t, Rng& rng, int n, int g, std::span<int> sizes, int& status);
// For each component i, sizes[i] draws of dimension m from N(means row i,
// covs[i]) (full m x m matrices; covs empty: the identity for every
// component) into consecutive rows of v; labels get i. mvnorm returns the
// empty console line of each call, mvng those of its g calls.
struct DrawPlan {
    int g = 0, m = 0;
    std::span<const double> means, covs;
    std::span<const int> sizes;
};
struct DrawnRows {
    std::span<double> v;
    std::span<int> labels;
};
[[nodiscard]] std::vector<Note> mvng(Rng& rng, const DrawPlan& plan, DrawnRows out);
[[nodiscard]] Note mvnorm(Rng& rng, int count, int m, int i, std::span<const double> means,
            std::span<const double> covs, std::span<double> w);

}  // namespace torva
