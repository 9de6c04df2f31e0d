/*
 * Turns the option texts that name model families into a list of Family values, and copies one
 * such value into a fit request. Each list is split by items_of, which rejects empty and repeated
 * items, and its items are then converted to enum values or flags. parse_families crosses the
 * resulting lists and drops combinations that describe the same model. A text that cannot be used
 * ends in a CliError that starts with the option's name.
 */
#include "cli/families.h"

#include <algorithm>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

// Cuts text at each comma and keeps the order given. Spaces are not trimmed, and a trailing comma
// leaves an empty last item, so "a," is refused just as "a,,b" is. Repeats are found by spelling
// only.
std::vector<std::string> items_of(const std::string& text, const std::string& option) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) throw CliError(option + ": expected a comma-separated list, found \"" + text + "\"");
        if (std::find(items.begin(), items.end(), item) != items.end())
            throw CliError(option + ": " + item + " is given twice");
        items.push_back(item);
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

Covariance covariance_of(const std::string& s) {
    Covariance c{};
    if (covariance_named(s, c)) return c;
    if (s == "1") return Covariance::equal;
    if (s == "2") return Covariance::unrestricted;
    throw CliError("--covariance: expected equal or unrestricted, found \"" + s + "\"");
}

// Names are tried before digits. The digits are mapped one by one and not cast, so they do not
// depend on the order of the enum's values.
NuOption nu_option_of(const std::string& s) {
    NuOption o{};
    if (nu_option_named(s, o)) return o;
    if (s == "1") return NuOption::fixed;
    if (s == "2") return NuOption::per_component;
    if (s == "3") return NuOption::common;
    if (s == "4") return NuOption::moments;
    throw CliError("--t: expected fixed, per_component, common or moments, found \"" + s + "\"");
}

}  // namespace

std::string family_name(const Family& f) {
    std::string s = std::string(distribution_name(f.distribution)) + " " + covariance_name(f.covariance);
    if (f.covariance == Covariance::unrestricted) s += f.common_d ? " common-d" : " separate-d";
    return s;
}

std::vector<Family> parse_families(const FamilyTexts& texts) {
    std::vector<Distribution> distributions;
    if (!texts.distribution.empty()) {
        for (const std::string& s : items_of(texts.distribution, "--distribution")) {
            Distribution d{};
            if (!distribution_named(s, d))
                throw CliError("--distribution: expected normal or t, found \"" + s + "\"");
            distributions.push_back(d);
        }
    } else {
        // Without --distribution, giving --t is itself the choice of t; with neither, the one
        // distribution is normal.
        distributions.push_back(texts.t.empty() ? Distribution::normal : Distribution::t);
    }
    const bool any_t = std::find(distributions.begin(), distributions.end(), Distribution::t) != distributions.end();
    if (!texts.t.empty() && !any_t) throw CliError("--t: t components need t among --distribution");
    const NuOption nu_option = texts.t.empty() ? NuOption::per_component : nu_option_of(texts.t);

    std::vector<Covariance> covariances;
    for (const std::string& s : items_of(texts.covariance.empty() ? "unrestricted" : texts.covariance, "--covariance")) {
        const Covariance c = covariance_of(s);
        // The values are compared again after conversion because "equal,1" passes items_of as two
        // different spellings of one form.
        if (std::find(covariances.begin(), covariances.end(), c) != covariances.end())
            throw CliError("--covariance: " + s + " is given twice");
        covariances.push_back(c);
    }

    if (texts.common_d && !texts.d_form.empty()) throw CliError("--common-d: give --d-form or --common-d, not both");
    std::vector<bool> common;
    if (texts.d_form.empty()) {
        // With neither option given this is false, a separate D for each component.
        common.push_back(texts.common_d);
    } else {
        for (const std::string& s : items_of(texts.d_form, "--d-form")) {
            if (s != "separate" && s != "common")
                throw CliError("--d-form: expected separate or common, found \"" + s + "\"");
            common.push_back(s == "common");
        }
    }

    std::vector<Family> families;
    for (Distribution d : distributions)
        for (Covariance c : covariances)
            for (bool cd : common) {
                Family f;
                f.distribution = d;
                f.nu_option = nu_option;
                f.covariance = c;
                // Equal matrices force the common form, so "separate,common" yields the same
                // family twice here and the check below keeps the first. With "unrestricted,equal"
                // that makes three families per distribution, not four.
                f.common_d = cd || c == Covariance::equal;
                // nu_option is left out of the comparison because it is the same for the whole
                // list.
                const bool seen = std::any_of(families.begin(), families.end(), [&](const Family& e) {
                    return e.distribution == f.distribution && e.covariance == f.covariance &&
                           e.common_d == f.common_d;
                });
                if (!seen) families.push_back(f);
            }
    return families;
}

FitRequest with_family(FitRequest base, const Family& f) {
    base.distribution = f.distribution;
    base.nu_option = f.nu_option;
    base.covariance = f.covariance;
    base.common_d = f.common_d;
    return base;
}

}  // namespace torva::cli
