// The rulebook of the library's requests: every rule of every field of a fit,
// bootstrap, score or sample request, checked here and nowhere else. Each
// broken rule names its field ("FitRequest.tol") and says what was expected
// in words of its own, so that each front end can put its own option name in
// front of the message unchanged.
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "numeric/random.h"
#include "torva/torva.h"

namespace torva {
namespace {

// Collects the broken rules of a request, a data set or a model into one Breaks list, which the
// validate functions return; an empty list means nothing was refused. Rules that stand alone are
// run one after another, so a caller sees several mistakes at once. Rules that index values or tie
// data to a request wait until the sizes they rely on have passed. A Dataset has its vector length
// checked before it is turned into a DataView, since the checks on a view walk n * p values
// through a bare pointer.
std::string text(long long v) { return std::to_string(v); }

// The broken rules of one request, in the order found.
struct Breaks {
    // Grows only at the end, so model_rules can note its length, run a check and compare lengths
    // to learn whether that check added a break.
    std::vector<RuleBreak> list;
    void add(const char* field, std::string message) { list.push_back({field, std::move(message)}); }
    // false (and a break) unless got == want.
    bool size(const char* field, std::size_t got, long long want, const char* what) {
        // Both sides are compared as signed long long. With what = "n * p", want = 12 and got = 10
        // the message reads "expected n * p = 12 values, got 10". Callers use the result to decide
        // whether the values may be indexed.
        if (static_cast<long long>(got) == want) return true;
        add(field, std::string("expected ") + what + " = " + text(want) + " values, got " +
                       text(static_cast<long long>(got)));
        return false;
    }
    // Reports the first offending value only, counted from 1, so a vector full of NaN gives one
    // break. An empty vector passes. Nothing is returned: a caller that must know the outcome
    // compares the length of the list before and after.
    void finite(const char* field, const std::vector<double>& v) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!std::isfinite(v[i])) {
                add(field, "value " + text(static_cast<long long>(i) + 1) + " is not a finite number");
                return;
            }
    }
    // Seeds within their parts of the generator (0 to kSeedMax, as the
    // dialogue takes them): beyond them the generator's values leave [0, 1).
    // A first seed of 0 keeps the generator's own state; the others are unused.
    void seeds(const char* field, const std::array<int, 3>& s) {
        // Exactly 0 leaves early, so {0, -5, 7} passes whatever the other two hold. A negative
        // first seed does not leave here and is refused by the loop.
        if (s[0] == 0) return;
        for (std::size_t k = 0; k < 3; ++k)
            if (s[k] < 0 || s[k] > kSeedMax[k]) {
                add(field, "seed " + text(static_cast<long long>(k) + 1) + " must lie in 0 to " + text(kSeedMax[k]) +
                               ", got " + text(s[k]));
                return;
            }
    }
};

// The pointer is judged only once n and p are both at least 1, so a view with no rows or no
// columns is reported for its size and not also for a null x.
void data_rules(const DataView& d, Breaks& b) {
    if (d.n < 1) b.add("Dataset.n", "expected at least 1 observation, got " + text(d.n));
    if (d.p < 1) b.add("Dataset.p", "expected at least 1 variable, got " + text(d.p));
    if (d.n >= 1 && d.p >= 1 && d.x == nullptr) b.add("Dataset.x", "expected n * p values, got none");
    if (d.n >= 1 && d.p >= 1 && d.x != nullptr) {
        // Each factor is widened before the product: 50000 rows by 50000 columns are 2500000000
        // values, more than a 32-bit int holds.
        const std::size_t count = static_cast<std::size_t>(d.n) * static_cast<std::size_t>(d.p);
        for (std::size_t i = 0; i < count; ++i)
            if (!std::isfinite(d.x[i])) {
                // Values lie row by row, p to an observation, so the flat index splits by
                // division. With p = 3, index 7 gives 7 / 3 = 2 and 7 % 3 = 1, reported as
                // observation 3, variable 2.
                const std::size_t p = static_cast<std::size_t>(d.p);
                b.add("Dataset.x", "the value of observation " + text(static_cast<long long>(i / p) + 1) +
                                       ", variable " + text(static_cast<long long>(i % p) + 1) +
                                       " is not a finite number");
                break;
            }
    }
}

// A data set's own: its size and names, then the values as a view. False
// when the values are not n * p (then not looked at).
bool dataset_rules(const Dataset& d, Breaks& b) {
    // Stays true when n or p is below 1: there is no n * p to compare with then, and data_rules
    // reports the bad size once the view is made.
    bool sized = true;
    if (d.n >= 1 && d.p >= 1) sized = b.size("Dataset.x", d.x.size(), static_cast<long long>(d.n) * d.p, "n * p");
    // A wrong number of names is a break but does not change the result, so the values themselves
    // are still checked.
    if (!d.names.empty() && d.names.size() != static_cast<std::size_t>(d.p))
        b.add("Dataset.names", "expected p = " + text(d.p) + " names or none, got " +
                                   text(static_cast<long long>(d.names.size())));
    return sized;
}

// NaN fails both tests; infinity would pass v > 0 and is stopped by isfinite.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Needs no data, so it serves the calls with and without a data set. The checks do not return
// early, and one field may be reported more than once, as FitRequest.path is when several low-rank
// limits are broken.
void request_rules(const FitRequest& r, Breaks& b) {
    if (r.g_min < 1) b.add("FitRequest.g_min", "expected at least 1 component, got " + text(r.g_min));
    // Compared with g_min as given, even when g_min has just been refused: g_min = 0 with g_max =
    // 0 gives one break, not two.
    if (r.g_max < r.g_min)
        b.add("FitRequest.g_max", "expected a largest g of at least the smallest, " + text(r.g_min) + ", got " +
                                      text(r.g_max));
    if (r.q < 1) b.add("FitRequest.q", "expected at least 1 factor, got " + text(r.q));
    if (r.covariance != Covariance::equal && r.covariance != Covariance::unrestricted)
        b.add("FitRequest.covariance", "expected equal or unrestricted");
    if (r.distribution != Distribution::normal && r.distribution != Distribution::t)
        b.add("FitRequest.distribution", "expected normal or t");
    // For a normal fit neither nu nor nu_option is looked at, so leftover values there do no harm
    // to the request.
    if (r.distribution == Distribution::t) {
        switch (r.nu_option) {
            case NuOption::fixed:
            case NuOption::per_component:
            case NuOption::common: {
                // The number of values is settled before any is read. With g_max = 4, fixed and
                // per_component take 1 or 4 values and refuse 3, while common takes 1 only. An
                // empty nu gets past the count only when g_max is 0, and that has already broken a
                // rule on g.
                const std::size_t k = r.nu.size();
                if (r.nu_option == NuOption::common && k != 1) {
                    b.add("FitRequest.nu", "the common option takes 1 value, got " + text(static_cast<long long>(k)));
                } else if (k != 1 && k != static_cast<std::size_t>(r.g_max)) {
                    b.add("FitRequest.nu", "expected 1 value or one per component of the largest g (" +
                                               text(r.g_max) + "), got " + text(static_cast<long long>(k)));
                } else {
                    for (std::size_t i = 0; i < k; ++i)
                        if (!positive_finite(r.nu[i])) {
                            b.add("FitRequest.nu", "value " + text(static_cast<long long>(i) + 1) +
                                                       " is not a finite number above 0");
                            break;
                        }
                }
                break;
            }
            case NuOption::moments: break;  // its starting values are its own
            default: b.add("FitRequest.nu_option", "expected fixed, per_component, common or moments");
        }
    }
    if (r.stopping != Stopping::aitken && r.stopping != Stopping::legacy)
        b.add("FitRequest.stopping", "expected aitken or legacy");
    if (r.starts != Starts::strong && r.starts != Starts::legacy) b.add("FitRequest.starts", "expected strong or legacy");
    if (!positive_finite(r.tol)) b.add("FitRequest.tol", "expected a finite number above 0");
    if (r.max_iter < 1) b.add("FitRequest.max_iter", "expected at least 1 iteration, got " + text(r.max_iter));
    if (!positive_finite(r.search_tol)) b.add("FitRequest.search_tol", "expected a finite number above 0");
    if (r.search_max_iter < 1)
        b.add("FitRequest.search_max_iter", "expected at least 1 iteration, got " + text(r.search_max_iter));
    // Half-open range: 0 is accepted and 1 is refused.
    if (!(std::isfinite(r.d_floor) && r.d_floor >= 0.0 && r.d_floor < 1.0))
        b.add("FitRequest.d_floor", "expected a share of at least 0 and below 1");
    if (r.threads < 0) b.add("FitRequest.threads", "expected 0 (the engine's choice) or more, got " + text(r.threads));
    if (r.factor_steps < 0)
        b.add("FitRequest.factor_steps", "expected 0 (the path's own) or more, got " + text(r.factor_steps));
    if (r.acceleration != Acceleration::none && r.acceleration != Acceleration::squarem)
        b.add("FitRequest.acceleration", "expected none or squarem");
    if (r.path != Path::automatic && r.path != Path::dense && r.path != Path::low_rank)
        b.add("FitRequest.path", "expected auto, dense or low-rank");
    // The low-rank limits are tested apart from each other, so a request with stored parameters
    // and legacy starts hears of both at once.
    if (r.path == Path::low_rank && r.start == StartKind::parameters)
        b.add("FitRequest.path", "the low-rank path starts from a partition or the automatic search, not from "
                                 "stored covariance matrices");
    if (r.path == Path::low_rank && r.starts != Starts::strong)
        b.add("FitRequest.path", "the low-rank path runs the strong start search only (starts = strong)");

    // Only the chosen start's own settings are checked; search options left in a partition request
    // are ignored. Whether the stored partition or parameters fit the data is left to
    // data_request_rules, which knows n and p.
    switch (r.start) {
        case StartKind::automatic: {
            const SearchOptions& o = r.search;
            // The counts that run (the strong search's growth of an unset
            // count with g aside).
            const int nrand = o.random_starts.value_or(kDefaultStarts);
            const int nkmean = o.kmeans_starts.value_or(kDefaultStarts);
            if (nrand < 0) b.add("SearchOptions.random_starts", "expected 0 or more, got " + text(nrand));
            if (nkmean < 0) b.add("SearchOptions.kmeans_starts", "expected 0 or more, got " + text(nkmean));
            if (nrand == 0 && nkmean == 0)
                b.add("SearchOptions.random_starts",
                      "the automatic start needs at least one random or k-means start");
            // Added as long long because the sum is what may not fit: 2000000000 random and
            // 2000000000 k-means starts each fit an int, but their 4000000000 is beyond
            // 2147483647.
            if (static_cast<long long>(nrand) + nkmean > std::numeric_limits<int>::max())
                b.add("SearchOptions.random_starts",
                      text(nrand) + " random and " + text(nkmean) + " k-means starts are " +
                          text(static_cast<long long>(nrand) + nkmean) + " in all; at most " +
                          text(std::numeric_limits<int>::max()) + " can be counted");
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too.
            if (!(o.subsample_percent > 0.0 && o.subsample_percent <= 100.0))
                b.add("SearchOptions.subsample_percent", "expected a percentage above 0 and at most 100");
            if (o.sample < 0) b.add("SearchOptions.sample", "expected 0 (all rows) or more, got " + text(o.sample));
            if (o.loadings != LoadingsInit::eigen && o.loadings != LoadingsInit::random)
                b.add("SearchOptions.loadings", "expected eigen or random");
            b.seeds("SearchOptions.seeds", o.seeds);
            break;
        }
        case StartKind::partition:
            if (r.g_max != r.g_min) b.add("FitRequest.start", "a partition start fits one g, not a range");
            break;
        case StartKind::parameters:
            if (r.g_max != r.g_min) b.add("FitRequest.start", "a parameters start fits one g, not a range");
            break;
        default: b.add("FitRequest.start", "expected automatic, partition or parameters");
    }
}

// The rules that tie the request to its data: the stored start's sizes and
// labels, and a scaled run's columns.
void data_request_rules(const DataView& d, const FitRequest& r, Breaks& b) {
    // The caller runs this only when data_rules and request_rules found nothing, so n, p and g are
    // at least 1, x is not null and its values are finite.
    const int g = r.g_min;
    if (g < 1 || r.g_max != g) return;  // a start of one g only; the range is refused above
    if (r.start == StartKind::partition &&
        b.size("FitRequest.partition", r.partition.size(), d.n, "n")) {
        // Members counted per group, label 1 in slot 0. With g = 3 and labels 1, 1, 3 the counts
        // are 2, 0, 1, and group 2 is reported as having no members.
        std::vector<int> count(static_cast<std::size_t>(g), 0);
        bool labels = true;
        for (std::size_t j = 0; j < r.partition.size() && labels; ++j) {
            const int label = r.partition[j];
            // Must come before the count: a label outside 1 to g would index beyond the vector.
            // The first bad label also ends the loop.
            if (label < 1 || label > g) {
                b.add("FitRequest.partition", "observation " + text(static_cast<long long>(j) + 1) + " has label " +
                                                  text(label) + "; labels must lie in 1 to " + text(g));
                labels = false;
            } else {
                ++count[static_cast<std::size_t>(label - 1)];
            }
        }
        // Skipped after a bad label, because the tally is then incomplete and groups could look
        // empty only because their members were not reached.
        for (int i = 0; i < g && labels; ++i)
            if (count[static_cast<std::size_t>(i)] == 0) {
                b.add("FitRequest.partition", "group " + text(i + 1) + " has no members");
                break;
            }
    }
    if (r.start == StartKind::parameters) {
        const StoredParameters& sp = r.parameters;
        // Held as long long so that g * p * p is computed in that type: g = 10 and p = 20000 need
        // 4000000000 covariance values, too many for a 32-bit int.
        const long long p = d.p;
        // The && chain stops at the first wrong size, so at most one size break comes from here,
        // and the values are looked at only when all three sizes agree.
        const bool sizes = b.size("FitRequest.parameters.weights", sp.weights.size(), g, "g") &&
                           b.size("FitRequest.parameters.means", sp.means.size(), g * p, "g * p") &&
                           b.size("FitRequest.parameters.covariances", sp.covariances.size(), g * p * p, "g * p * p");
        if (sizes) {
            b.finite("FitRequest.parameters.weights", sp.weights);
            b.finite("FitRequest.parameters.means", sp.means);
            b.finite("FitRequest.parameters.covariances", sp.covariances);
        }
    }
    if (r.scale && d.n >= 1 && d.p >= 1 && d.x != nullptr) {
        const std::size_t p = static_cast<std::size_t>(d.p);
        // Column k is read with a stride of p, as x[j * p + k]. Only the first constant column is
        // reported.
        for (std::size_t k = 0; k < p; ++k) {
            bool constant = true;
            // Compares exactly with the first row, so no rounding in a computed variance can hide
            // a constant column, and stops at the first value that differs. With a single
            // observation the loop does not run and the column counts as constant, since one value
            // has no spread.
            for (std::size_t j = 1; j < static_cast<std::size_t>(d.n) && constant; ++j)
                constant = d.x[j * p + k] == d.x[k];
            if (constant) {
                b.add("Dataset.x", "column " + text(static_cast<long long>(k) + 1) +
                                       " has no positive variance, so the data cannot be standardised");
                break;
            }
        }
    }
}

// Adds the limits of the bootstrap to those of request_rules and does not replace them; callers
// run both. A request that is valid for a fit, such as one with g from 1 to 5, can therefore still
// be refused here.
void bootstrap_rules(const FitRequest& r, int replications, Breaks& b) {
    if (r.start != StartKind::automatic) b.add("FitRequest.start", "the bootstrap takes automatic starts only");
    if (r.g_max != r.g_min) b.add("FitRequest.g_max", "the bootstrap tests one g against g + 1, not a range");
    if (replications < 0) b.add("replications", "expected 0 or more, got " + text(replications));
    if (r.path == Path::low_rank) b.add("FitRequest.path", "the bootstrap runs on the dense path only");
}

// a * b, or the largest long long where it would overflow (sizes no vector holds).
long long product(long long a, long long b) {
    // Dividing the limit by b avoids the overflow that testing a * b would cause. b must be above
    // 0, which model_rules ensures by returning early on a bad p or q. Calls can be nested: a
    // product already at the limit stays there when multiplied again, and then matches no vector's
    // size.
    return a > std::numeric_limits<long long>::max() / b ? std::numeric_limits<long long>::max() : a * b;
}

// The shortest text that reads back as v.
std::string number(double v) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer cannot run out. to_chars writes no terminating zero, hence the string is built
    // up to r.ptr. std::to_string would show 1e-9 as 0.000000, which is useless in a message about
    // a value's sign or size.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// false (and a break) unless every value of v is above 0.
bool positive(Breaks& b, const char* field, const std::vector<double>& v, const char* what) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!(v[i] > 0.0)) {
            b.add(field, "value " + text(static_cast<long long>(i) + 1) + " is " + number(v[i]) + "; " + what +
                             " must be above 0");
            return false;
        }
    return true;
}

// A usable model: sizes by g, p and q, its options within their sets, every
// number finite, proportions not negative and summing to 1 (within 1e-6: a
// sum of 2 would shift the log-likelihood by n log 2, and a draw would follow
// the ratios), specific variances, degrees of freedom and scales above 0.
void model_rules(const Mixture& m, Breaks& b) {
    if (m.g < 1) b.add("Mixture.g", "expected at least 1 component, got " + text(m.g));
    if (m.p < 1) b.add("Mixture.p", "expected at least 1 variable, got " + text(m.p));
    if (m.q < 1) b.add("Mixture.q", "expected at least 1 factor, got " + text(m.q));
    // Everything below builds sizes from g, p and q, and product divides by p and q, so a zero
    // must not get further.
    if (m.g < 1 || m.p < 1 || m.q < 1) return;
    if (m.covariance != Covariance::equal && m.covariance != Covariance::unrestricted)
        b.add("Mixture.covariance", "expected equal or unrestricted, got the value " +
                                        text(static_cast<int>(m.covariance)));
    if (m.distribution != Distribution::normal && m.distribution != Distribution::t)
        b.add("Mixture.distribution", "expected normal or t, got the value " + text(static_cast<int>(m.distribution)));
    const long long g = m.g, p = m.p, q = m.q;
    if (b.size("Mixture.weights", m.weights.size(), g, "g")) {
        // The mark against which later steps see whether the weights are still unbroken, as finite
        // returns nothing.
        const std::size_t before = b.list.size();
        b.finite("Mixture.weights", m.weights);
        double sum = 0.0;
        // The loop ends once a break is added, so a NaN is not also reported as a bad sum. For
        // 0.7, -0.1 and 0.4 the sum would be 1, yet value 2 is refused for its sign and the sum is
        // never tested.
        for (std::size_t i = 0; i < m.weights.size() && b.list.size() == before; ++i) {
            if (m.weights[i] < 0.0)
                b.add("Mixture.weights", "value " + text(static_cast<long long>(i) + 1) + " is " +
                                             number(m.weights[i]) + "; a proportion must not be negative");
            sum += m.weights[i];
        }
        // Three weights of 0.3333333 sum to 0.9999999 and pass; three of 0.33333 sum to 0.99999
        // and do not. The negated test also catches a sum of finite weights that overflowed to
        // infinity.
        if (b.list.size() == before && !(std::fabs(sum - 1.0) <= 1e-6))
            b.add("Mixture.weights", "the proportions sum to " + number(sum) + "; they must sum to 1 (within 1e-6)");
    }
    if (b.size("Mixture.means", m.means.size(), product(g, p), "g * p")) b.finite("Mixture.means", m.means);
    if (b.size("Mixture.loadings", m.loadings.size(), product(product(g, p), q), "g * p * q"))
        b.finite("Mixture.loadings", m.loadings);
    if (b.size("Mixture.specific_variances", m.specific_variances.size(), product(g, p), "g * p")) {
        const std::size_t before = b.list.size();
        b.finite("Mixture.specific_variances", m.specific_variances);
        // Waits for the finite check to pass, so a value of minus infinity is reported once and
        // not twice.
        if (b.list.size() == before) positive(b, "Mixture.specific_variances", m.specific_variances, "a specific variance");
    }
    if (m.distribution == Distribution::t) {
        switch (m.nu_option) {
            case NuOption::fixed:
            case NuOption::per_component:
            case NuOption::common:
            case NuOption::moments: break;
            default:
                b.add("Mixture.nu_option", "expected fixed, per_component, common or moments, got the value " +
                                               text(static_cast<int>(m.nu_option)));
        }
        // A model holds one value per component whatever its option, unlike a request, where a
        // single value may stand for all components.
        if (b.size("Mixture.nu", m.nu.size(), g, "g"))
            for (std::size_t i = 0; i < m.nu.size(); ++i)
                if (!positive_finite(m.nu[i])) {
                    b.add("Mixture.nu", "value " + text(static_cast<long long>(i) + 1) +
                                            " is not a finite number above 0");
                    break;
                }
    }
    // Centre and scale come as a pair: both empty, or both of length p. With p = 5, a centre of 5
    // values and no scale gives "expected p = 5 values, got 0" for Mixture.scale.
    if (!m.centre.empty() || !m.scale.empty()) {
        if (b.size("Mixture.centre", m.centre.size(), p, "p")) b.finite("Mixture.centre", m.centre);
        if (b.size("Mixture.scale", m.scale.size(), p, "p")) {
            const std::size_t before = b.list.size();
            b.finite("Mixture.scale", m.scale);
            if (b.list.size() == before) positive(b, "Mixture.scale", m.scale, "a scale");
        }
    }
}

}  // namespace

// Without data, a stored partition or stored parameters are not examined; passing here does not
// mean that they fit a data set.
std::vector<RuleBreak> validate(const FitRequest& request) {
    Breaks b;
    request_rules(request, b);
    return b.list;
}

std::vector<RuleBreak> validate(const DataView& data, const FitRequest& request) {
    Breaks b;
    data_rules(data, b);
    request_rules(request, b);
    // Run only on an empty list: these rules read x, size a vector by g and take n and p as valid,
    // none of which holds after an earlier break.
    if (b.list.empty()) data_request_rules(data, request, b);
    return b.list;
}

std::vector<RuleBreak> validate(const Dataset& data, const FitRequest& request) {
    Breaks b;
    // When the vector's length is not n * p no view is made, because data_rules would read n * p
    // values from it and could run past its end. The request's own rules still run, so their
    // breaks are not held back by the data's.
    if (!dataset_rules(data, b)) {
        request_rules(request, b);
        return b.list;
    }
    std::vector<RuleBreak> list = validate(view_of(data), request);
    // b can hold a break about the names at this point; it goes ahead of those found through the
    // view.
    b.list.insert(b.list.end(), list.begin(), list.end());
    return b.list;
}

std::vector<RuleBreak> validate_bootstrap(const FitRequest& request, int replications) {
    Breaks b;
    request_rules(request, b);
    bootstrap_rules(request, replications, b);
    return b.list;
}

// The bootstrap's limits are checked whatever the fit's rules found, and follow them in the list.
// They read only the request and the number of replications, so bad data cannot disturb them.
std::vector<RuleBreak> validate_bootstrap(const DataView& data, const FitRequest& request, int replications) {
    std::vector<RuleBreak> list = validate(data, request);
    Breaks b;
    bootstrap_rules(request, replications, b);
    list.insert(list.end(), b.list.begin(), b.list.end());
    return list;
}

std::vector<RuleBreak> validate_bootstrap(const Dataset& data, const FitRequest& request, int replications) {
    std::vector<RuleBreak> list = validate(data, request);
    Breaks b;
    bootstrap_rules(request, replications, b);
    list.insert(list.end(), b.list.begin(), b.list.end());
    return list;
}

std::vector<RuleBreak> validate(const Mixture& model) {
    Breaks b;
    model_rules(model, b);
    return b.list;
}

std::vector<RuleBreak> validate(const Mixture& model, const Dataset& data) {
    Breaks b;
    // On a wrong length the model is still checked, but the data's values and the match of p are
    // left out. Otherwise the view overload does the rest, and any break about names stands first.
    if (!dataset_rules(data, b)) {
        model_rules(model, b);
        return b.list;
    }
    std::vector<RuleBreak> list = validate(model, view_of(data));
    b.list.insert(b.list.end(), list.begin(), list.end());
    return b.list;
}

std::vector<RuleBreak> validate(const Mixture& model, const DataView& data) {
    Breaks b;
    model_rules(model, b);
    data_rules(data, b);
    // The two p are compared only when model and data are each without a break, so a p of 0 is
    // reported as such and not also as a mismatch. Data with 4 variables for a model with 5 are
    // refused here.
    if (b.list.empty() && data.p != model.p)
        b.add("Dataset.p", "expected the model's p = " + text(model.p) + ", got " + text(data.p));
    return b.list;
}

// Needs no data set, as the model supplies the sizes. The model, n and the seeds are each checked
// whatever the others gave, with the seeds held to the same ranges as those of the start search.
std::vector<RuleBreak> validate_sample(const Mixture& model, int n, const std::array<int, 3>& seeds) {
    Breaks b;
    model_rules(model, b);
    if (n < 1) b.add("sample.n", "expected at least 1 observation, got " + text(n));
    b.seeds("seeds", seeds);
    if (b.list.empty()) {
        for (std::size_t i = 0; i < model.weights.size(); ++i)
            if (model.weights[i] < 0.0) {
                b.add("Mixture.weights", "value " + text(static_cast<long long>(i) + 1) + " is negative");
                break;
            }
        for (std::size_t i = 0; i < model.specific_variances.size(); ++i)
            if (model.specific_variances[i] < 0.0) {
                b.add("Mixture.specific_variances", "value " + text(static_cast<long long>(i) + 1) + " is negative");
                break;
            }
    }
    return b.list;
}

}  // namespace torva
