// The library's inputs beside the fit (issue 24): models refused by the
// rules of a model file in every call that takes one, criteria and free
// parameters of sizes they cannot count, far values whose log-densities
// are finite or -infinity (never NaN), many more factors than variables, and calls
// whose storage cannot be had.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "torva/torva.h"

namespace {

// g = 2, p = 2, q = 1, well apart.
torva::Mixture two_components() {
    torva::Mixture m;
    m.g = 2;
    m.p = 2;
    m.q = 1;
    m.weights = {0.4, 0.6};
    // Arrays run component by component, so the second mean is (6, 6). Loadings are indexed by
    // component, then variable, then factor, and with q = 1 that leaves one value per variable.
    m.means = {0.0, 0.0, 6.0, 6.0};
    m.loadings = {1.0, 0.5, 0.3, 0.2};
    m.specific_variances = {0.5, 0.4, 0.3, 0.2};
    return m;
}

// Takes the model by value, so a caller's normal model stays as it was unless the result is
// assigned back. The degrees of freedom are repeated m.g times, so g must be set before the call.
torva::Mixture as_t(torva::Mixture m, double nu) {
    m.distribution = torva::Distribution::t;
    m.nu_option = torva::NuOption::per_component;
    m.nu.assign(static_cast<std::size_t>(m.g), nu);
    return m;
}

// n comes from an integer division, so x should hold whole observations of p values: four values
// with p = 2 give n = 2.
torva::Dataset points(const std::vector<double>& x, int p = 2) {
    torva::Dataset d;
    d.p = p;
    d.n = static_cast<int>(x.size()) / p;
    d.x = x;
    return d;
}

// The message of the RequestError `call` throws ("" when none).
std::string refusal(const std::function<void()>& call) {
    // Only a RequestError becomes text. Another exception passes through and fails the test, so an
    // empty result means that the call was accepted.
    try {
        call();
    } catch (const torva::RequestError& e) {
        return e.what();
    }
    return "";
}

// Each row spoils one aspect of a valid model and expects the same text from score, sample,
// covariances, factor_scores and validate, which ties the calls to one set of rules.
TEST(ModelRules, EveryCallRefusesAModelAFileWouldBeRefusedFor) {
    struct Row {
        const char* name;
        std::function<void(torva::Mixture&)> change;
        // The whole text of what(): the field, a colon and a space, then the rule's message.
        // Positions in it count from 1, so a bad weights[1] is reported as value 2.
        std::string message;
    };
    const std::vector<Row> rows = {
        {"negative_weight", [](torva::Mixture& m) { m.weights = {-0.2, 1.2}; },
         "Mixture.weights: value 1 is -0.2; a proportion must not be negative"},
        {"weights_summing_to_2", [](torva::Mixture& m) { m.weights = {1.0, 1.0}; },
         "Mixture.weights: the proportions sum to 2; they must sum to 1 (within 1e-6)"},
        {"weights_of_half", [](torva::Mixture& m) { m.weights = {0.25, 0.25}; },
         "Mixture.weights: the proportions sum to 0.5; they must sum to 1 (within 1e-6)"},
        {"all_weights_zero", [](torva::Mixture& m) { m.weights = {0.0, 0.0}; },
         "Mixture.weights: the proportions sum to 0; they must sum to 1 (within 1e-6)"},
        {"weight_not_a_number", [](torva::Mixture& m) { m.weights[1] = std::nan(""); },
         "Mixture.weights: value 2 is not a finite number"},
        {"zero_specific_variance", [](torva::Mixture& m) { m.specific_variances[2] = 0.0; },
         "Mixture.specific_variances: value 3 is 0; a specific variance must be above 0"},
        {"infinite_loading", [](torva::Mixture& m) { m.loadings[0] = INFINITY; },
         "Mixture.loadings: value 1 is not a finite number"},
        {"covariance_outside_its_set", [](torva::Mixture& m) { m.covariance = static_cast<torva::Covariance>(7); },
         "Mixture.covariance: expected equal or unrestricted, got the value 7"},
        {"distribution_outside_its_set",
         [](torva::Mixture& m) { m.distribution = static_cast<torva::Distribution>(3); },
         "Mixture.distribution: expected normal or t, got the value 3"},
        {"nu_option_outside_its_set",
         [](torva::Mixture& m) {
             // as_t writes nu_option itself, so the value outside the set has to be stored after
             // it, or it would be overwritten.
             m = as_t(m, 5.0);
             m.nu_option = static_cast<torva::NuOption>(9);
         },
         "Mixture.nu_option: expected fixed, per_component, common or moments, got the value 9"},
        {"nu_zero", [](torva::Mixture& m) { m = as_t(m, 0.0); },
         "Mixture.nu: value 1 is not a finite number above 0"},
        {"nu_missing",
         [](torva::Mixture& m) {
             // The nu values are cleared after as_t has filled them. The model is then a t mixture
             // with no degrees of freedom, and 0 values are counted against g = 2.
             m = as_t(m, 5.0);
             m.nu.clear();
         },
         "Mixture.nu: expected g = 2 values, got 0"},
        {"zero_scale",
         [](torva::Mixture& m) {
             // The centre is given at its full size p = 2, so that the zero in scale is the first
             // broken rule; the row after next shows that a centre needs a scale with it.
             m.centre = {0.0, 0.0};
             m.scale = {1.0, 0.0};
         },
         "Mixture.scale: value 2 is 0; a scale must be above 0"},
        {"centre_without_scale", [](torva::Mixture& m) { m.centre = {0.0, 0.0}; },
         "Mixture.scale: expected p = 2 values, got 0"},
        {"sizes_beyond_any_array",
         [](torva::Mixture& m) {
             // The arrays keep their small sizes, so the weights already fail the size check with
             // 2 values against g. A product g p q of these sizes, near 2^93, would not fit in 64
             // bits.
             m.g = INT_MAX;
             m.p = INT_MAX;
             m.q = INT_MAX;
         },
         "Mixture.weights: expected g = 2147483647 values, got 2"},
    };
    // Two valid observations, matching the two labels given to factor_scores, so that the model is
    // the one thing to refuse.
    const torva::Dataset data = points({0.1, 0.2, 5.0, 6.5});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh model for each row keeps one row's change from reaching the next.
        torva::Mixture m = two_components();
        r.change(m);
        EXPECT_EQ(refusal([&] { torva::score(m, data); }), r.message);
        EXPECT_EQ(refusal([&] { torva::sample(m, 10, {1, 2, 3}); }), r.message);
        EXPECT_EQ(refusal([&] { torva::covariances(m); }), r.message);
        EXPECT_EQ(refusal([&] { torva::factor_scores(m, data, {0, 1}); }), r.message);
        // validate returns the broken rules instead of throwing them. Its first entry, joined as
        // field and message, must be the text the calls threw.
        const std::vector<torva::RuleBreak> breaks = torva::validate(m);
        ASSERT_FALSE(breaks.empty());
        EXPECT_EQ(breaks.front().field + ": " + breaks.front().message, r.message);
    }
    // Proportions within 1e-6 of a sum of 1 (as a file's rounded digits give).
    torva::Mixture m = two_components();
    // The sum is 1.0000004, which is 4e-7 away from 1 and so inside the tolerance.
    m.weights = {0.4, 0.6000004};
    EXPECT_EQ(refusal([&] { torva::score(m, data); }), "");
}

TEST(ModelRules, CriteriaAndFreeParametersCheckTheirCounts) {
    torva::FitOutcome f;
    f.g = 2;
    f.q = 1;
    f.model = two_components();
    f.log_likelihood = -10.0;
    // Four posteriors for g = 2 stand for two observations. This is why n = 2 is accepted below
    // and n = 3 is refused.
    f.posteriors = {1.0, 0.0, 0.0, 1.0};
    EXPECT_EQ(refusal([&] { torva::criteria(f, 0); }), "criteria.n: expected at least 1 observation, got 0");
    EXPECT_EQ(refusal([&] { torva::criteria(f, -5); }), "criteria.n: expected at least 1 observation, got -5");
    EXPECT_EQ(refusal([&] { torva::criteria(f, 3); }),
              "criteria.n: n = 3 does not match the fit's posteriors (4 values for g = 2)");
    // One free weight, four means and three covariance entries for each of two components make 11.
    // Two loadings and two specific variances would count 4 per component, above the cap of 3.
    EXPECT_EQ(torva::criteria(f, 2).k, 1 + 4 + 2 * 3);  // covariances capped at the full p (p + 1) / 2

    // No array is filled, because the count is taken from the sizes alone.
    torva::Mixture big;
    big.g = INT_MAX;
    big.p = INT_MAX;
    big.q = INT_MAX;
    EXPECT_EQ(refusal([&] { torva::free_parameters(big); }),
              "Mixture: the free parameters of g = 2147483647, p = 2147483647, q = 2147483647 are beyond the range "
              "of a 64-bit count");
    // With these sizes the bound is 2147483647 x 1000 x 1003 plus g, about 2.2e15, far below 2^63
    // (about 9.2e18).
    big.p = 1000;
    big.q = 1;  // g p (max(p, q) + 3) + g below 2^63: counted
    EXPECT_GT(torva::free_parameters(big), 0);
    torva::Mixture none;
    none.g = 0;
    EXPECT_NE(refusal([&] { torva::free_parameters(none); }), "");
}

TEST(ModelRules, StartCountsBeyondAnIntAreRefused) {
    torva::Dataset d = points({0.1, 0.2, 5.0, 6.5, 1.0, 1.5, 6.0, 5.5});
    torva::FitRequest r;
    r.g_min = r.g_max = 1;
    // The sum with the 10 k-means starts is one that an int cannot hold, and the message must
    // still show it exactly as 2147483657.
    r.search.random_starts = INT_MAX;
    r.search.kmeans_starts = 10;
    EXPECT_EQ(refusal([&] { torva::fit(d, r); }),
              "SearchOptions.random_starts: 2147483647 random and 10 k-means starts are 2147483657 in all; at most "
              "2147483647 can be counted");
    r.search.random_starts = 1;
    // The large count moves to the other kind of start and the call to the bootstrap, where any
    // refusal text is enough.
    r.search.kmeans_starts = INT_MAX;
    EXPECT_NE(refusal([&] { torva::bootstrap_lrt(d, r, 1); }), "");
}

// ---- far values -------------------------------------------------------------

TEST(FarValues, LogDensitiesStayFiniteOrTheObservationIsRefused) {
    const torva::Mixture normal = two_components();
    // A value of 1e160: its distance (1e320) overflows under every normal
    // component, so the observation has density 0 under all of them.
    EXPECT_EQ(refusal([&] { torva::score(normal, points({0.1, 0.2, 1e160, 0.0, 5.0, 6.5})); }),
              "Dataset.x: observation 2 has density 0 under every component of the model (it lies too far from "
              "every mean), so it cannot be classified");
    // Near one component and far from the other: the far one's density is
    // 0 (log -infinity), the observation's own finite.
    torva::Mixture apart = normal;
    // Each observation below sits at or near one mean and about 1e160 from the other. Posteriors
    // are stored by observation, then component, so entries 0 and 3 are each observation's own
    // component.
    apart.means = {0.0, 0.0, 1e160, 1e160};
    const torva::Scores a = torva::score(apart, points({0.1, 0.2, 1e160, 1e160}));
    for (double v : a.log_density) EXPECT_TRUE(std::isfinite(v)) << v;
    EXPECT_EQ(a.labels, (std::vector<int>{0, 1}));
    EXPECT_EQ(a.posteriors[0], 1.0);
    EXPECT_EQ(a.posteriors[3], 1.0);
    EXPECT_TRUE(std::isfinite(a.log_likelihood));

    // t components: a distance beyond the doubles is a density of 0 there
    // too; a usual value keeps a finite density with posteriors summing to 1.
    EXPECT_EQ(refusal([&] { torva::score(as_t(normal, 5.0), points({0.1, 0.2, 1e160, 0.0})); }),
              "Dataset.x: observation 2 has density 0 under every component of the model (it lies too far from "
              "every mean), so it cannot be classified");
    const torva::Scores s = torva::score(as_t(normal, 7.0), points({0.1, 0.2, 3.0, 0.0}));
    for (double v : s.log_density) EXPECT_TRUE(std::isfinite(v)) << v;
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(s.posteriors[2 * j] + s.posteriors[2 * j + 1], 1.0, 1e-12);

    // A standardisation scale so small that the standardised value overflows.
    torva::Mixture scaled = normal;
    scaled.centre = {0.0, 0.0};
    // 1e-310 is above 0 and so passes the rule for scales, but 1.0 / 1e-310 is 1e310, beyond the
    // largest double (about 1.8e308).
    scaled.scale = {1e-310, 1.0};
    EXPECT_EQ(refusal([&] { torva::score(scaled, points({1.0, 0.2})); }),
              "Dataset.x: observation 1 has density 0 under every component of the model (it lies too far from "
              "every mean), so it cannot be classified");
}

// ---- many more factors than variables ------------------------------------------

TEST(ManyFactors, ScoresWorkWithThePFactorsBBPrimeHasAndTakeNoCubicTime) {
    torva::Mixture m = two_components();  // q = 1
    const torva::Dataset data = points({0.1, 0.2, 5.0, 6.5, 2.0, 3.0});
    // q = 3000 with the first loading as before and the others 0: the same
    // B B', so the same scores, and the same factor scores in factor 1.
    torva::Mixture wide = m;
    wide.q = 3000;
    wide.loadings.assign(2u * 2u * 3000u, 0.0);
    // Here i runs over the four component and variable pairs, each now owning 3000 loadings. The
    // first of them takes the old value: i = 3 puts 0.2 at index 9000.
    for (std::size_t i = 0; i < 4; ++i) wide.loadings[i * 3000] = m.loadings[i];
    const auto start = std::chrono::steady_clock::now();
    const torva::Scores a = torva::score(m, data);
    const torva::Scores b = torva::score(wide, data);
    const std::vector<double> za = torva::factor_scores(m, data, a.labels);
    const std::vector<double> zb = torva::factor_scores(wide, data, b.labels);
    // One wall-clock limit covers all four calls. Work growing with the cube of q would be of the
    // order of 3000^3 = 2.7e10 steps.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(a.labels, b.labels);
    for (std::size_t j = 0; j < 3; ++j) {
        // The absolute part of the tolerance keeps it from shrinking to nothing when a log-density
        // is close to 0.
        EXPECT_NEAR(a.log_density[j], b.log_density[j], 1e-12 * std::fabs(a.log_density[j]) + 1e-12);
        EXPECT_NEAR(za[j], zb[j * 3000], 1e-12);
        // The second factor has zero loadings everywhere, so the data say nothing about it and its
        // score must be exactly 0.
        EXPECT_EQ(zb[j * 3000 + 1], 0.0);
    }
    // q = 7 dense loadings for p = 2: against Sigma = B B' + D inverted by hand.
    torva::Mixture dense = m;
    dense.q = 7;
    dense.loadings.clear();
    // The sines give 28 repeatable loadings between -0.7 and 0.7, with no random draw.
    for (int k = 0; k < 2 * 2 * 7; ++k) dense.loadings.push_back(std::sin(1.0 + k) * 0.7);
    const std::vector<double> sigma = torva::covariances(dense);
    const torva::Scores s = torva::score(dense, data);
    const double pi = 3.141592653589793;
    for (std::size_t j = 0; j < 3; ++j) {
        double total = 0.0;
        for (std::size_t i = 0; i < 2; ++i) {
            // The covariance matrices follow one another, four values per component, so component
            // 2 starts at index 4.
            const double* c = sigma.data() + i * 4;
            const double det = c[0] * c[3] - c[1] * c[2];
            const double d0 = data.x[j * 2] - dense.means[i * 2], d1 = data.x[j * 2 + 1] - dense.means[i * 2 + 1];
            // The inverse of a symmetric 2 x 2 matrix swaps the diagonal, negates the off-diagonal
            // and divides by the determinant; the two equal cross terms give the factor 2.
            const double maha = (c[3] * d0 * d0 - 2.0 * c[1] * d0 * d1 + c[0] * d1 * d1) / det;
            // The 2.0 before the last logarithm is p, from the normal constant (2 pi)^(p/2). The
            // weighted densities are summed first and the logarithm is taken after the loop.
            total += dense.weights[i] * std::exp(-0.5 * (maha + std::log(det) + 2.0 * std::log(2.0 * pi)));
        }
        EXPECT_NEAR(s.log_density[j], std::log(total), 1e-9);
    }
}

// ---- storage ----------------------------------------------------------------------

TEST(Storage, CallsWhoseArraysCannotBeHadThrowBadAllocFirst) {
    // The model keeps the rules and its own arrays take about 48 MB, so what cannot be had is the
    // result and not the input.
    torva::Mixture wide;  // p = 2,000,000: p x p covariance matrices of 32 TB
    wide.g = 1;
    wide.p = 2000000;
    wide.q = 1;
    wide.weights = {1.0};
    wide.means.assign(2000000, 0.0);
    wide.loadings.assign(2000000, 0.1);
    wide.specific_variances.assign(2000000, 1.0);
    torva::Mixture many;  // g = 1,000,000 components: posteriors of 80 GB for 10,000 observations
    many.g = 1000000;
    many.p = 1;
    many.q = 1;
    // A million weights of 1e-6 sum to 1 up to rounding, so the model passes the check on
    // proportions and the call gets as far as its storage.
    many.weights.assign(1000000, 1e-6);
    many.means.assign(1000000, 0.0);
    many.loadings.assign(1000000, 0.1);
    many.specific_variances.assign(1000000, 1.0);
    const torva::Mixture m = two_components();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"sample", [&] { torva::sample(m, INT_MAX, {1, 2, 3}); }},
        {"covariances", [&] { torva::covariances(wide); }},
        {"score", [&] {
             torva::Dataset d;
             d.n = 10000;
             d.p = 1;
             d.x.assign(10000, 0.0);
             torva::score(many, d);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no bad_alloc";
        } catch (const std::bad_alloc& e) {
            // rfind with position 0 can match at the start alone, so this is a prefix test. The
            // text must begin with the call's name, as in "sample: not enough memory", which a
            // plain bad_alloc would not carry; the size after the prefix is left open.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(name) + ": not enough memory: the call needs ", 0), 0u)
                << e.what();
        }
    }
}

}  // namespace
