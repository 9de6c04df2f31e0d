/*
 * Turns a fitted mixture into the text of model.json and reads such a text back into a SavedModel.
 * Writing is one pass over the model's fields. Reading goes in stages, each relying on the one
 * before: NumberRange scans the raw text for numbers too large for a double, the JSON parser
 * builds a tree, Reader checks kind and shape field by field, and validate() judges the finished
 * model as a whole. The keys and null conventions of model_json and parse_model_json must change
 * together, since each reads or writes what the other expects.
 */
#include "cli/model_file.h"

#include <cmath>
#include <vector>

#include "cli/cli_error.h"
#include "cli/json_values.h"
#include "cli/options.h"

namespace torva::cli {

std::string model_json(const SavedModel& s) {
    const Mixture& m = s.model;
    const bool t = m.distribution == Distribution::t;
    Json j;
    j["g"] = m.g;
    j["p"] = m.p;
    j["q"] = m.q;
    j["covariance"] = covariance_name(m.covariance);
    j["common_d"] = m.common_d;
    j["distribution"] = distribution_name(m.distribution);
    // nu_option and nu are null for a normal model. The reader looks at them just when the
    // distribution is t, so a null there is accepted.
    j["nu_option"] = t ? Json(nu_option_name(m.nu_option)) : Json(nullptr);
    // A non-finite value is written as null and a vector too short for its shape as []. The text
    // is still valid JSON, but Reader::numbers refuses both when the file is read back.
    put_parameters(j, m);
    j["nu"] = t ? vector_json(m.nu) : Json(nullptr);
    // An empty centre or scale means an unscaled run. The key is written as null rather than left
    // out, because the reader's is_null throws when the key is missing.
    j["centre"] = m.centre.empty() ? Json(nullptr) : vector_json(m.centre);
    j["scale"] = m.scale.empty() ? Json(nullptr) : vector_json(m.scale);
    j["columns"] = s.columns;
    if (!s.run_id.empty()) j["run_id"] = s.run_id;
    return json_text(j);
}

namespace {

// Reads the fields of one model.json, each error naming the file and field.
struct Reader {
    // Both members are references, so the tree and the file name must outlive the Reader;
    // parse_model_json keeps them for its whole run.
    const Json& j;
    const std::string& file;

    CliError error(const std::string& key, const std::string& what) const {
        return CliError(file + ": \"" + key + "\" " + what);
    }
    const Json& field(const std::string& key) const {
        const auto it = j.find(key);
        if (it == j.end()) throw CliError(file + ": the field \"" + key + "\" is missing");
        return *it;
    }
    int count(const std::string& key, int lowest) const {
        const Json& v = field(key);
        // The range is tested as long long before the conversion to int, so 3000000000 is refused
        // rather than cut down. A value written as 3.0 is refused too, being a floating-point
        // number in JSON.
        if (!v.is_number_integer() || v.get<long long>() < lowest || v.get<long long>() > 1000000000)
            throw error(key, "must be a whole number of at least " + std::to_string(lowest));
        return v.get<int>();
    }
    bool flag(const std::string& key) const {
        const Json& v = field(key);
        if (!v.is_boolean()) throw error(key, "must be true or false");
        return v.get<bool>();
    }
    std::string word(const std::string& key) const {
        const Json& v = field(key);
        if (!v.is_string()) throw error(key, "must be a string");
        return v.get<std::string>();
    }
    // A flat copy of a nested array of finite numbers with the given shape.
    void numbers(const Json& v, const std::string& key, const std::vector<int>& shape, std::size_t level,
                 std::vector<double>& out) const {
        // Recurses one array level per dimension. With shape {2, 3}, level 0 wants an array of 2,
        // level 1 arrays of 3, and level 2 single numbers, giving six values in out. They are
        // appended in file order, so entry (i, k) lands at i * 3 + k, the row-major layout
        // matrix_json writes from.
        std::string dims;
        for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? " x " : "") + std::to_string(shape[i]);
        if (level == shape.size()) {
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                throw error(key, "must hold finite numbers (" + dims + ")");
            out.push_back(v.get<double>());
            return;
        }
        if (!v.is_array() || v.size() != static_cast<std::size_t>(shape[level]))
            throw error(key, "must be an array of " + dims + " numbers");
        for (const Json& e : v) numbers(e, key, shape, level + 1, out);
    }
    std::vector<double> array(const std::string& key, const std::vector<int>& shape) const {
        std::vector<double> out;
        numbers(field(key), key, shape, 0, out);
        return out;
    }
    bool is_null(const std::string& key) const { return field(key).is_null(); }
};

// Reads a JSON text only to find the field of a number beyond the range of
// a double (1e999), which the parser reports without naming it.
class NumberRange : public nlohmann::json_sax<Json> {
public:
    explicit NumberRange(const std::string& file) : file_(file) {}
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        open_.push_back(true);
        return true;
    }
    bool key(string_t& k) override {
        // Names are taken at depth 1 alone, so keys of nested objects leave the top-level field in
        // place. For {"means": [[1e999]]} the error therefore names "means".
        if (open_.size() == 1) field_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        open_.push_back(false);
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) override {
        // Throwing here leaves sax_parse at once. For other errors, false stops the scan without a
        // message.
        if (e.id == 406) {  // out_of_range.406: number overflow
            const std::string where = field_.empty() ? std::string("a value") : "\"" + field_ + "\"";
            throw CliError(file_ + ": " + where + " holds the number " + token +
                           ", which is beyond the range of a double");
        }
        return false;  // the parser's own message follows
    }

private:
    bool value() { return true; }
    bool close() {
        if (!open_.empty()) open_.pop_back();
        return true;
    }
    const std::string& file_;
    // Its size is the nesting depth, which key() consults.
    std::vector<bool> open_;  // true: an object
    std::string field_;       // the top-level field being read
};

}  // namespace

SavedModel parse_model_json(const std::string& text, const std::string& file) {
    {
        // This scan must come before Json::parse, which would report the same number without its
        // field. The result is ignored: a syntax error met here is met again, and reported, by the
        // parse below.
        NumberRange range(file);
        Json::sax_parse(text, &range);
    }
    Json j;
    try {
        j = Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // parse_error derives from exception, so its handler has to stand first to be reached.
        throw CliError(file + ": not a JSON model file (" + e.what() + ")");
    } catch (const nlohmann::json::exception& e) {
        throw CliError(file + ": not a usable JSON model file (" + e.what() + ")");
    }
    // Without this test an array or a number at the top would be reported as a missing "g", since
    // find on a non-object finds nothing.
    if (!j.is_object()) throw CliError(file + ": not a JSON model file (expected an object)");
    const Reader r{j, file};
    SavedModel s;
    Mixture& m = s.model;
    // g, p and q come first because they are the shapes the arrays below are checked against.
    m.g = r.count("g", 1);
    m.p = r.count("p", 1);
    m.q = r.count("q", 1);
    const std::string cov = r.word("covariance");
    if (!covariance_named(cov, m.covariance)) throw r.error("covariance", "must be \"equal\" or \"unrestricted\"");
    m.common_d = r.flag("common_d");
    const std::string dist = r.word("distribution");
    if (!distribution_named(dist, m.distribution)) throw r.error("distribution", "must be \"normal\" or \"t\"");
    if (m.distribution == Distribution::t) {
        const std::string opt = r.word("nu_option");
        if (!nu_option_named(opt, m.nu_option)) throw r.error("nu_option", "must be fixed, per_component, common or moments");
        m.nu = r.array("nu", {m.g});
        for (double v : m.nu)
            if (!(v > 0.0)) throw r.error("nu", "must hold degrees of freedom above 0");
    }
    m.weights = r.array("weights", {m.g});
    m.means = r.array("means", {m.g, m.p});
    m.loadings = r.array("loadings", {m.g, m.p, m.q});
    m.specific_variances = r.array("specific_variances", {m.g, m.p});
    for (double v : m.specific_variances)
        if (!(v > 0.0)) throw r.error("specific_variances", "must be above 0");
    for (double v : m.weights)
        if (!(v >= 0.0)) throw r.error("weights", "must not be negative");
    // Centre and scale come as a pair: if either is not null, both must be arrays of p numbers. A
    // centre with a null scale fails with an error on "scale".
    if (!r.is_null("centre") || !r.is_null("scale")) {
        m.centre = r.array("centre", {m.p});
        m.scale = r.array("scale", {m.p});
        for (double v : m.scale)
            if (!(v > 0.0)) throw r.error("scale", "must be above 0");
    }
    const Json& cols = r.field("columns");
    if (!cols.is_array() || cols.size() != static_cast<std::size_t>(m.p))
        throw r.error("columns", "must be an array of p = " + std::to_string(m.p) + " names");
    for (const Json& c : cols) {
        if (!c.is_string()) throw r.error("columns", "must hold strings");
        s.columns.push_back(c.get<std::string>());
    }
    // Looked up with find rather than field() because model_json leaves the key out when the id is
    // empty. Its absence leaves run_id as "".
    if (const auto id = j.find("run_id"); id != j.end()) {
        if (!id->is_string()) throw r.error("run_id", "must be a string");
        s.run_id = id->get<std::string>();
    }
    // The rulebook's rules of a model (proportions summing to 1, and the
    // rest), with the field's name as in the file.
    const std::vector<RuleBreak> breaks = validate(m);
    if (!breaks.empty()) {
        const std::string& field = breaks.front().field;
        // Strips the prefix of 8 characters, so "Mixture.weights" is shown as "weights"; a field
        // without it is shown unchanged. The first broken rule alone is reported.
        const std::string name = field.rfind("Mixture.", 0) == 0 ? field.substr(8) : field;
        throw CliError(file + ": \"" + name + "\": " + breaks.front().message);
    }
    return s;
}

}  // namespace torva::cli
