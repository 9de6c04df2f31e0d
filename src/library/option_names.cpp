#include <cstddef>
#include <string>
#include <utility>

#include "torva/torva.h"

namespace torva {
namespace {

template <class E, std::size_t N>
bool named(const std::string& name, const std::pair<const char*, E> (&table)[N], E& value) {
    for (const auto& [text, option] : table)
        if (name == text) {
            value = option;
            return true;
        }
    return false;
}

const std::pair<const char*, Covariance> kCovariance[] = {{"equal", Covariance::equal},
                                                          {"unrestricted", Covariance::unrestricted}};
const std::pair<const char*, Distribution> kDistribution[] = {{"normal", Distribution::normal},
                                                              {"t", Distribution::t}};
const std::pair<const char*, NuOption> kNuOption[] = {{"fixed", NuOption::fixed},
                                                      {"per_component", NuOption::per_component},
                                                      {"common", NuOption::common},
                                                      {"moments", NuOption::moments}};
const std::pair<const char*, StartKind> kStart[] = {{"auto", StartKind::automatic},
                                                    {"partition", StartKind::partition},
                                                    {"parameters", StartKind::parameters}};
const std::pair<const char*, LoadingsInit> kLoadings[] = {{"eigen", LoadingsInit::eigen},
                                                          {"random", LoadingsInit::random}};
const std::pair<const char*, Stopping> kStopping[] = {{"aitken", Stopping::aitken}, {"legacy", Stopping::legacy}};
const std::pair<const char*, Starts> kStarts[] = {{"strong", Starts::strong}, {"legacy", Starts::legacy}};

}  // namespace

const char* covariance_name(Covariance c) { return c == Covariance::equal ? "equal" : "unrestricted"; }
const char* distribution_name(Distribution d) { return d == Distribution::t ? "t" : "normal"; }
const char* nu_option_name(NuOption o) {
    switch (o) {
        case NuOption::fixed: return "fixed";
        case NuOption::per_component: return "per_component";
        case NuOption::common: return "common";
        case NuOption::moments: return "moments";
    }
    return "per_component";
}
const char* start_name(StartKind s) {
    switch (s) {
        case StartKind::automatic: return "auto";
        case StartKind::partition: return "partition";
        case StartKind::parameters: return "parameters";
    }
    return "auto";
}
const char* loadings_name(LoadingsInit l) { return l == LoadingsInit::random ? "random" : "eigen"; }

const char* stopping_name(Stopping s) { return s == Stopping::legacy ? "legacy" : "aitken"; }
const char* starts_name(Starts s) { return s == Starts::legacy ? "legacy" : "strong"; }
bool stopping_named(const std::string& name, Stopping& value) { return named(name, kStopping, value); }
bool starts_named(const std::string& name, Starts& value) { return named(name, kStarts, value); }

bool covariance_named(const std::string& name, Covariance& value) { return named(name, kCovariance, value); }
bool distribution_named(const std::string& name, Distribution& value) { return named(name, kDistribution, value); }
bool nu_option_named(const std::string& name, NuOption& value) { return named(name, kNuOption, value); }
bool start_named(const std::string& name, StartKind& value) { return named(name, kStart, value); }
bool loadings_named(const std::string& name, LoadingsInit& value) { return named(name, kLoadings, value); }

}  // namespace torva
