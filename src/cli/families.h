// The model families a `fit` command may ask for at once: every pair of a
// distribution, a covariance form and a form of D, fitted over the same g and
// q and ranked in one table.
#pragma once

#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva::cli {

// One model family: the distribution (with the t option), one B B' + D for
// all components or one each, and one D for all components or one each.
struct Family {
    Distribution distribution = Distribution::normal;
    NuOption nu_option = NuOption::per_component;  // t only
    Covariance covariance = Covariance::unrestricted;
    bool common_d = false;  // always so under equal matrices
};

// The family's name in the summary table and results.json: the distribution,
// the covariance form and, for unrestricted matrices, "common-d" or
// "separate-d" ("normal unrestricted separate-d", "t equal").
std::string family_name(const Family& f);

// The option texts that name families, each a comma-separated list (empty:
// the option was not given).
struct FamilyTexts {
    std::string distribution;  // --distribution normal,t
    std::string covariance;    // --covariance unrestricted,equal (or 1, 2)
    std::string d_form;        // --d-form separate,common
    bool common_d = false;     // --common-d: --d-form common
    std::string t;             // --t OPTION: the t option (and t alone when --distribution is not given)
};

// Every family of the lists, distribution outer, then covariance, then the
// form of D; equal matrices (one D by nature) come once. CliError naming the
// option for an unknown name, an empty item, a repeated value or --t without t
// among the distributions.
std::vector<Family> parse_families(const FamilyTexts& texts);

// The request for one family: `base` with the family's model fields.
FitRequest with_family(FitRequest base, const Family& f);

}  // namespace torva::cli
