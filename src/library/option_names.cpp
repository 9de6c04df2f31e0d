/*
 * Translates between the library's option and status values and their text spellings, in both
 * directions. Text to value goes through one table per option and a shared exact-match search,
 * which reports an unknown name by returning false. Value to text is written out separately for
 * the options, so a new or respelled option has to be changed in both its table and its name
 * function. Fit statuses instead keep value, numeric code and name together in a single table that
 * the lookups in both directions scan. Nothing here changes shared state, so calls may come in any
 * order.
 */
#include <cstddef>
#include <string>
#include <utility>

#include "numeric/status.h"
#include "torva/torva.h"

namespace torva {
namespace {

// Scans the table from the top and stops at the first equal text. The comparison covers the whole
// string and is case-sensitive, so "Equal" does not match "equal". On false, value is left
// untouched, and a caller's default set beforehand survives. N is deduced from the array, so an
// added row is searched without a count to update.
template <class E, std::size_t N>
bool named(const std::string& name, const std::pair<const char*, E> (&table)[N], E& value) {
    for (const auto& [text, option] : table)
        if (name == text) {
            value = option;
            return true;
        }
    return false;
}

// The texts in these tables are the accepted input spellings. They must agree with what the name
// functions below return, or a written name could not be read back.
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
const std::pair<const char*, Acceleration> kAcceleration[] = {{"none", Acceleration::none},
                                                              {"squarem", Acceleration::squarem}};
// The text has a hyphen where the enumerator has an underscore: "low-rank" is found, while
// "low_rank" gives false.
const std::pair<const char*, Path> kPath[] = {
    {"auto", Path::automatic}, {"dense", Path::dense}, {"low-rank", Path::low_rank}};

}  // namespace

// With two choices one test is enough, but a third enumerator would silently be named
// "unrestricted" here. The other one-line name functions work the same way.
const char* covariance_name(Covariance c) { return c == Covariance::equal ? "equal" : "unrestricted"; }
const char* distribution_name(Distribution d) { return d == Distribution::t ? "t" : "normal"; }
// The switch has no default, which lets a compiler warn when an enumerator is not handled. The
// return after it is reached only by a value outside the listed cases.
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
const char* path_name(Path p) {
    switch (p) {
        case Path::automatic: return "auto";
        case Path::dense: return "dense";
        case Path::low_rank: return "low-rank";
    }
    return "auto";
}
bool path_named(const std::string& name, Path& value) { return named(name, kPath, value); }
const char* acceleration_name(Acceleration a) { return a == Acceleration::squarem ? "squarem" : "none"; }
bool acceleration_named(const std::string& name, Acceleration& value) { return named(name, kAcceleration, value); }
bool stopping_named(const std::string& name, Stopping& value) { return named(name, kStopping, value); }
bool starts_named(const std::string& name, Starts& value) { return named(name, kStarts, value); }

bool covariance_named(const std::string& name, Covariance& value) { return named(name, kCovariance, value); }
bool distribution_named(const std::string& name, Distribution& value) { return named(name, kDistribution, value); }
bool nu_option_named(const std::string& name, NuOption& value) { return named(name, kNuOption, value); }
bool start_named(const std::string& name, StartKind& value) { return named(name, kStart, value); }
bool loadings_named(const std::string& name, LoadingsInit& value) { return named(name, kLoadings, value); }

// Goes one way only: no table here turns a stream's name back into a Stream.
const char* stream_name(Stream s) {
    switch (s) {
        case Stream::console: return "console";
        case Stream::report: return "report";
        case Stream::result_script: return "result_script";
        case Stream::model_file: return "model_file";
        case Stream::bootstrap_file: return "bootstrap_file";
        case Stream::error: return "error";
    }
    return "console";
}

namespace {

// One row ties the public status to the internal code and its name, so the three cannot drift
// apart.
struct StatusName {
    FitStatus status;
    Status code;
    const char* name;
};
// FitStatus::other has no row on purpose of the lookups: each of them falls through to its own
// answer for it.
constexpr StatusName kStatuses[] = {
    {FitStatus::ok, Status::ok, "ok"},
    {FitStatus::kmeans_failed, Status::kmeans_failed, "kmeans_failed"},
    {FitStatus::not_positive_definite, Status::not_positive_definite, "not_positive_definite"},
    {FitStatus::no_finite_loglik, Status::no_finite_loglik, "no_finite_loglik"},
    {FitStatus::singular, Status::singular, "singular"},
    {FitStatus::empty_component, Status::empty_component, "empty_component"},
    {FitStatus::generator_failed, Status::generator_failed, "generator_failed"},
    {FitStatus::last_finite_iteration, Status::last_finite_iteration, "last_finite_iteration"},
    {FitStatus::kmeans_not_converged, Status::kmeans_not_converged, "kmeans_not_converged"},
    {FitStatus::nu_capped, Status::nu_capped, "nu_capped"},
    {FitStatus::zero_density, Status::zero_density, "zero_density"},
};

}  // namespace

// Compares as integers, so any int may be passed; a code without a row becomes FitStatus::other.
FitStatus fit_status_of(int code) {
    for (const StatusName& s : kStatuses)
        if (static_cast<int>(s.code) == code) return s.status;
    return FitStatus::other;
}

// Gives -1 for a status without a row, FitStatus::other included. The original number is therefore
// lost once a code has been turned into other.
int status_code(FitStatus status) {
    for (const StatusName& s : kStatuses)
        if (s.status == status) return static_cast<int>(s.code);
    return -1;
}

const char* fit_status_name(FitStatus status) {
    for (const StatusName& s : kStatuses)
        if (s.status == status) return s.name;
    return "other";
}

// Handles other first because its code would be -1, which stands for no row in the table; the rest
// take their wording from status_text.
std::string fit_status_text(FitStatus status) {
    return status == FitStatus::other ? "a status of no known kind" : status_text(status_code(status));
}

}  // namespace torva
