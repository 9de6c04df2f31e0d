/*
 * Translates the name of a library field into the words the user typed, by two tables of exact
 * names and then by the field's prefix. A broken rule goes through in_command_terms, which asks
 * option_name for the label and puts it in front of the rule's message. The file names come from
 * the caller, so nothing is kept between calls.
 */
#include "cli/option_names.h"

#include <string_view>
#include <utility>

namespace torva::cli {

namespace {

// The options that set a field of FitRequest or SearchOptions.
constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
    {"FitRequest.g_min", "--groups"},
    {"FitRequest.g_max", "--groups"},
    {"FitRequest.q", "--factors"},
    {"FitRequest.covariance", "--covariance"},
    {"FitRequest.common_d", "--common-d"},
    {"FitRequest.distribution", "--distribution"},
    {"FitRequest.nu_option", "--t"},
    {"FitRequest.nu", "--nu"},
    {"FitRequest.start", "--start"},
    {"FitRequest.stopping", "--stopping"},
    {"FitRequest.starts", "--starts"},
    {"FitRequest.tol", "--tol"},
    {"FitRequest.max_iter", "--max-iter"},
    {"FitRequest.search_tol", "--search-tol"},
    {"FitRequest.search_max_iter", "--search-max-iter"},
    {"FitRequest.d_floor", "--d-floor"},
    {"FitRequest.scale", "--scale"},
    {"FitRequest.threads", "--threads"},
    {"FitRequest.acceleration", "--acceleration"},
    {"SearchOptions.random_starts", "--random-starts"},
    {"SearchOptions.kmeans_starts", "--kmeans-starts"},
    {"SearchOptions.subsample_percent", "--subsample"},
    {"SearchOptions.sample", "--search-sample"},
    {"SearchOptions.loadings", "--loadings"},
    {"SearchOptions.seeds", "--seed"},
    {"replications", "--replications"},
};

// The stored start's parts, as the start file holds them.
constexpr std::pair<std::string_view, std::string_view> kStartParts[] = {
    {"FitRequest.parameters.weights", " (proportions)"},
    {"FitRequest.parameters.means", " (means)"},
    {"FitRequest.parameters.covariances", " (covariances)"},
};

// substr stops at the end of a shorter text, which then compares unequal to the prefix.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Exact names go first: FitRequest.parameters.means has to meet its own entry, which adds the part
// to the file's name, before the prefix test further down takes it for the bare file.
std::string option_name(const std::string& field, const InputFiles& files) {
    for (const auto& [from, to] : kOptions)
        if (field == from) return std::string(to);
    for (const auto& [from, part] : kStartParts)
        if (field == from) return files.start_file + std::string(part);
    if (starts_with(field, "FitRequest.parameters") || field == "FitRequest.partition") return files.start_file;
    if (starts_with(field, "Dataset.")) return files.data_file;
    // The 8 characters of "Mixture." are cut off, so Mixture.means leaves means.
    if (starts_with(field, "Mixture.")) return files.model_file + ": " + field.substr(8);
    return field;
}

CliError in_command_terms(const RuleBreak& rule, const InputFiles& files) {
    return CliError(option_name(rule.field, files) + ": " + rule.message);
}

}  // namespace torva::cli
