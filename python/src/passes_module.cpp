// torva._core's pass functions: a fit as passes of statistics (passes.h) for
// drivers that hold the data elsewhere (torva._dask). A pass model and a
// chunk's statistics travel as dicts of numpy arrays, so that they pickle
// and cross a network as they are; the data never leave their chunk.
#include "passes_module.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "torva/passes.h"

namespace py = pybind11;

namespace torva_python {
namespace {


// The values of d[key] in C order; ValueError naming the key when there are
// not `want` of them.
std::vector<double> values_of(const py::dict& d, const char* what, const char* key, std::size_t want) {
    if (!d.contains(key)) throw py::value_error(std::string(what) + " lacks '" + key + "'");
    // A list or an array of another dtype is converted to C-ordered doubles here, so the size
    // check and the copy below see one layout whatever the caller passed.
    auto a = py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(d[key]);
    if (!a) throw py::error_already_set();
    // The number of values is compared, not the shape: with want = 6, a flat array of 6 and a 2 x
    // 3 array both pass, and the values are taken in C order.
    if (static_cast<std::size_t>(a.size()) != want) {
        throw py::value_error(std::string(what) + " '" + key + "' holds " + std::to_string(a.size()) +
                              " values where " + std::to_string(want) + " are needed");
    }
    // The values are copied, so the result doesn't depend on the numpy array staying alive and can
    // be read with the GIL released.
    return std::vector<double>(a.data(), a.data() + a.size());
}

// Runs f and returns its result, turning a torva::RequestError into a Python ValueError with the
// same message. Other exceptions pass through unchanged. Where f releases the GIL, its
// gil_scoped_release is destroyed during unwinding, before the catch body runs, so the GIL is held
// again when the ValueError is made.
template <class F>
auto request_errors_as_value_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const torva::RequestError& e) {
        throw py::value_error(e.what());
    }
}

// The two functions that turn a model dict into a torva::Mixture and back. They are handed in by
// register_passes, and both are null until then.
struct Converters {
    MixtureFromDict mixture_of = nullptr;
    DictFromMixture dict_of = nullptr;
};
// Shared by the functions below, which read it at call time; register_passes must fill it before
// one that converts a mixture runs.
Converters conv;

// Writes a pass model as a dict that pass_model_of can read back; keys and array sizes in the two
// must change together.
py::dict dict_of(const torva::PassModel& pm) {
    const py::ssize_t g = pm.mixture.g, p = pm.mixture.p, q = pm.mixture.q;
    py::dict d;
    // This is the converter held in conv, not one of the dict_of overloads of this namespace.
    d["mixture"] = conv.dict_of(pm.mixture);
    d["w"] = array_of(pm.w, {g, p, q});
    d["chol_m"] = array_of(pm.chol_m, {g, q, q});
    d["gamma"] = array_of(pm.gamma, {g, p, q});
    d["logdet"] = array_of(pm.logdet, {g});
    d["dense"] = pm.dense;
    // One packed symmetric matrix per component, p * (p + 1) / 2 values each: p = 3 gives 6. A
    // model without inverses gets a 0 x 0 array, since a g x 6 shape would not fit an empty
    // vector.
    d["inverse"] = array_of(pm.inverse, {pm.inverse.empty() ? 0 : g,
                                         pm.inverse.empty() ? 0 : p * (p + 1) / 2});
    return d;
}

// The reverse of dict_of(PassModel). The mixture is read first because its g, p and q fix how many
// values each of the other arrays must hold; a wrong count is a ValueError from values_of.
torva::PassModel pass_model_of(const py::dict& d) {
    torva::PassModel pm;
    if (!d.contains("mixture")) throw py::value_error("pass model lacks 'mixture'");
    pm.mixture = conv.mixture_of(d["mixture"].cast<py::dict>());
    // Widened to size_t before multiplying, so that g * p * q is not computed in int.
    const auto g = static_cast<std::size_t>(pm.mixture.g), p = static_cast<std::size_t>(pm.mixture.p),
               q = static_cast<std::size_t>(pm.mixture.q);
    pm.w = values_of(d, "pass model", "w", g * p * q);
    pm.chol_m = values_of(d, "pass model", "chol_m", g * q * q);
    pm.gamma = values_of(d, "pass model", "gamma", g * p * q);
    pm.logdet = values_of(d, "pass model", "logdet", g);
    // A missing 'dense' counts as false. In that case 'inverse' is not read and pm.inverse stays
    // empty, whatever the dict holds under that key.
    pm.dense = d.contains("dense") && d["dense"].cast<bool>();
    if (pm.dense) pm.inverse = values_of(d, "pass model", "inverse", g * (p * (p + 1) / 2));
    return pm;
}

// Writes a chunk's statistics, or a merged total, in the form statistics_of reads. Vectors that
// may be empty get zero-length dimensions, so an empty total can be written too, even if its g and
// p are not zero.
py::dict dict_of(const torva::ChunkStatistics& s) {
    const py::ssize_t g = s.g, p = s.p, q = s.q;
    py::dict d;
    d["g"] = s.g;
    d["p"] = s.p;
    d["q"] = s.q;
    d["count"] = s.count;
    d["zero_density"] = s.zero_density;
    d["log_likelihood"] = s.log_likelihood;
    d["tau_sum"] = array_of(s.tau_sum, {static_cast<py::ssize_t>(s.tau_sum.size())});
    d["weight"] = array_of(s.weight, {static_cast<py::ssize_t>(s.weight.size())});
    // The shape has to agree with the vector's size: with g = 2 and p = 3 it is 2 x 3 for 6
    // values, but 0 x 0 when nothing has been summed.
    d["r1"] = array_of(s.r1, {s.r1.empty() ? 0 : g, s.r1.empty() ? 0 : p});
    d["r2diag"] = array_of(s.r2diag, {s.r2diag.empty() ? 0 : g, s.r2diag.empty() ? 0 : p});
    d["r2gamma"] = array_of(s.r2gamma, {s.r2gamma.empty() ? 0 : g, s.r2gamma.empty() ? 0 : p,
                                        s.r2gamma.empty() ? 0 : q});
    d["tlog"] = array_of(s.tlog, {static_cast<py::ssize_t>(s.tlog.size())});
    d["r2packed"] = array_of(s.r2packed, {s.r2packed.empty() ? 0 : g,
                                          s.r2packed.empty() ? 0 : p * (p + 1) / 2});
    return d;
}

// The statistics of a dict; an empty dict (or None) is the empty total.
torva::ChunkStatistics statistics_of(const py::object& o) {
    torva::ChunkStatistics s;
    if (o.is_none()) return s;
    const py::dict d = o.cast<py::dict>();
    if (d.empty()) return s;
    for (const char* key : {"g", "p", "q", "count", "log_likelihood"})
        if (!d.contains(key)) throw py::value_error(std::string("statistics lack '") + key + "'");
    s.g = d["g"].cast<int>();
    s.p = d["p"].cast<int>();
    s.q = d["q"].cast<int>();
    s.count = d["count"].cast<std::int64_t>();
    // Optional, unlike the keys checked above: without it the field keeps its default.
    if (d.contains("zero_density")) s.zero_density = d["zero_density"].cast<std::int64_t>();
    s.log_likelihood = d["log_likelihood"].cast<double>();
    // A total that has seen no rows may carry g, p and q but zero-length arrays. It is returned
    // before the size checks below, which would reject such arrays when g > 0.
    if (s.count == 0 && py::len(d["tau_sum"]) == 0) return s;
    const auto g = static_cast<std::size_t>(s.g), p = static_cast<std::size_t>(s.p),
               q = static_cast<std::size_t>(s.q);
    s.tau_sum = values_of(d, "statistics", "tau_sum", g);
    s.weight = values_of(d, "statistics", "weight", g);
    s.r1 = values_of(d, "statistics", "r1", g * p);
    s.r2diag = values_of(d, "statistics", "r2diag", g * p);
    // Dense statistics hold the packed cross-products in place of r2gamma.
    const bool dense = d.contains("r2packed") && py::len(d["r2packed"]) > 0;
    // For g = 2 and p = 3 this asks for 2 * 6 = 12 values.
    if (dense) s.r2packed = values_of(d, "statistics", "r2packed", g * (p * (p + 1) / 2));
    // The key is needed in both forms, but dense statistics must hold it empty: values_of is then
    // asked for 0 values, so a dict with both r2packed and r2gamma filled is refused.
    s.r2gamma = values_of(d, "statistics", "r2gamma", dense ? 0 : g * p * q);
    s.tlog = values_of(d, "statistics", "tlog", g);
    return s;
}

// The rows of X as observation-major doubles (no copy for a C-ordered
// float64 array); ValueError unless X is n x p.
py::array_t<double, py::array::c_style | py::array::forcecast> rows_of(const py::array& x0, int p) {
    auto x = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x0);
    if (!x) throw py::error_already_set();
    if (x.ndim() != 2) {
        throw py::value_error("Expected 2D array for X, got " + std::to_string(x.ndim()) + "D array instead.");
    }
    // The C++ passes receive a bare pointer and a row count, so the width must be settled here: a
    // narrower X would be read past its end.
    if (x.shape(1) != p) {
        throw py::value_error("X has " + std::to_string(x.shape(1)) + " features, but the model is expecting " +
                              std::to_string(p) + " features as input.");
    }
    // The returned array holds a reference to the data, so a caller must keep it alive for as long
    // as it uses x.data().
    return x;
}

// Writes one requested pass for the Python driver. Neither g nor p is written as a key, so
// start_pass_of has to be given them again.
py::dict dict_of(const torva::StartPass& a, int g, int p) {
    py::dict d;
    d["centres"] = array_of(a.centres, {g, p});
    d["k"] = a.k;
    d["shared"] = a.shared;
    // The number of p x k matrices in u: none when k is 0, one when shared, otherwise one per
    // component. With g = 3, p = 4 and k = 2, u is 1 x 4 x 2 (8 values) if shared and 3 x 4 x 2
    // (24 values) if not.
    const py::ssize_t sets = a.k > 0 ? (a.shared ? 1 : g) : 0;
    d["u"] = array_of(a.u, {sets, a.k > 0 ? p : 0, a.k});
    d["fourth"] = a.fourth;
    return d;
}

// The reverse of dict_of(StartPass). The caller supplies g and p, and the counts of centres and u
// are checked against them.
torva::StartPass start_pass_of(const py::dict& d, int g, int p) {
    torva::StartPass a;
    for (const char* key : {"k", "shared", "fourth"})
        if (!d.contains(key)) throw py::value_error(std::string("start pass lacks '") + key + "'");
    a.k = d["k"].cast<int>();
    a.shared = d["shared"].cast<bool>();
    a.fourth = d["fourth"].cast<bool>();
    const std::size_t gp = static_cast<std::size_t>(g) * static_cast<std::size_t>(p);
    a.centres = values_of(d, "start pass", "centres", gp);
    const std::size_t sets = a.k > 0 ? (a.shared ? 1 : static_cast<std::size_t>(g)) : 0;
    // With k = 0 the product is 0, so 'u' must still be present but empty.
    a.u = values_of(d, "start pass", "u", sets * static_cast<std::size_t>(p) * static_cast<std::size_t>(a.k));
    return a;
}

// Writes start sums in the form start_sums_of reads. Here ry, fourth and fourth_weight may be
// empty, depending on what the pass asked for.
py::dict dict_of(const torva::StartSums& s) {
    const py::ssize_t g = s.g, p = s.p, k = s.k;
    py::dict d;
    d["g"] = s.g;
    d["p"] = s.p;
    d["k"] = s.k;
    d["count"] = s.count;
    d["a"] = array_of(s.a, {g});
    d["r1"] = array_of(s.r1, {g, p});
    d["r2"] = array_of(s.r2, {g, p});
    d["ry"] = array_of(s.ry, {s.ry.empty() ? 0 : g, s.ry.empty() ? 0 : p, s.ry.empty() ? 0 : k});
    d["fourth"] = array_of(s.fourth, {static_cast<py::ssize_t>(s.fourth.size())});
    d["fourth_weight"] = array_of(s.fourth_weight, {static_cast<py::ssize_t>(s.fourth_weight.size())});
    return d;
}

// The sums of a dict; None or {} the empty total.
torva::StartSums start_sums_of(const py::object& o) {
    torva::StartSums s;
    if (o.is_none()) return s;
    const py::dict d = o.cast<py::dict>();
    if (d.empty()) return s;
    for (const char* key : {"g", "p", "k", "count", "fourth", "fourth_weight"})
        if (!d.contains(key)) throw py::value_error(std::string("start sums lack '") + key + "'");
    s.g = d["g"].cast<int>();
    s.p = d["p"].cast<int>();
    s.k = d["k"].cast<int>();
    s.count = d["count"].cast<std::int64_t>();
    const auto g = static_cast<std::size_t>(s.g), p = static_cast<std::size_t>(s.p),
               k = static_cast<std::size_t>(s.k);
    s.a = values_of(d, "start sums", "a", g);
    s.r1 = values_of(d, "start sums", "r1", g * p);
    s.r2 = values_of(d, "start sums", "r2", g * p);
    // Without directions (k = 0) there are no cross sums, and a non-empty 'ry' is an error.
    s.ry = values_of(d, "start sums", "ry", k > 0 ? g * p * k : 0);
    // Whether 'fourth' has values decides the size of both arrays: each must hold g values, or
    // both must be empty. One filled without the other is a ValueError.
    const std::size_t f = py::len(d["fourth"]) > 0 ? g : 0;
    s.fourth = values_of(d, "start sums", "fourth", f);
    s.fourth_weight = values_of(d, "start sums", "fourth_weight", f);
    return s;
}

// The form of a start: a model dict's g, p, q, covariance, common_d,
// distribution, nu_option and nu (its arrays need not be there).
torva::Mixture shape_of(const py::dict& form) {
    // The entries are copied into a new dict, so the arrays added below don't end up in the
    // caller's form.
    py::dict full;
    for (auto item : form) full[item.first] = item.second;
    for (const char* key : {"g", "p", "q"})
        if (!form.contains(key)) throw py::value_error(std::string("start form lacks '") + key + "'");
    const auto g = form["g"].cast<py::ssize_t>(), p = form["p"].cast<py::ssize_t>(), q = form["q"].cast<py::ssize_t>();
    // These arrays give the converter the shapes it is to see and replace any of the same name in
    // form. They are allocated but not filled, so the numbers in the returned mixture mean
    // nothing: use it for its sizes and options alone.
    full["weights"] = py::array_t<double>(std::vector<py::ssize_t>{g});
    full["means"] = py::array_t<double>(std::vector<py::ssize_t>{g, p});
    full["loadings"] = py::array_t<double>(std::vector<py::ssize_t>{g, p, q});
    full["specific_variances"] = py::array_t<double>(std::vector<py::ssize_t>{g, p});
    return conv.mixture_of(full);
}

// Gathers the two settings that start_by_passes and start_from_parameters share; other fields of
// StartRules keep their defaults.
torva::StartRules start_rules_of(double d_floor, const std::vector<double>& variances) {
    torva::StartRules r;
    r.d_floor_share = d_floor;
    r.variances = variances;
    return r;
}

}  // namespace

// Stores the converters and then adds the pass functions to mod. Each function follows the same
// path: dicts to C++ structures, the library call, and the result back to a dict. The last
// parameter must not be named dict_of, which would hide the overloads the lambdas call.
void register_passes(py::module_& mod, MixtureFromDict mixture_of, DictFromMixture dict_of_mixture) {
    conv.mixture_of = mixture_of;
    conv.dict_of = dict_of_mixture;
    mod.def(
        "pass_model",
        [](const py::dict& model, const std::string& path) {
            const torva::Mixture m = conv.mixture_of(model);
            // 'auto' leaves p as it is set here; a name other than the three is refused before the
            // library is called.
            torva::Path p = torva::Path::automatic;
            if (path == "dense") p = torva::Path::dense;
            else if (path == "low-rank") p = torva::Path::low_rank;
            else if (path != "auto") throw py::value_error("path: expected 'auto', 'dense' or 'low-rank', got '" + path + "'");
            return dict_of(request_errors_as_value_errors([&] { return torva::pass_model(m, p); }));
        },
        py::arg("model"), py::arg("path") = "auto",
        "What a pass reads of model (a dict of numpy arrays, picklable): the dense passes at small p "
        "(path 'auto'), or those of the path named.");
    mod.def("dense_passes", &torva::dense_passes, py::arg("p"), py::arg("q"),
            "Whether the passes of p variables and q factors are dense under path 'auto'.");
    mod.def(
        "chunk_statistics",
        [](const py::dict& pass_model, const py::array& x0, int threads) {
            // Python objects are read while the GIL is still held; from here on the work uses pm,
            // a C++ copy, and the buffer of x.
            const torva::PassModel pm = pass_model_of(pass_model);
            const auto x = rows_of(x0, pm.mixture.p);
            const std::int64_t n = x.shape(0);
            torva::ChunkStatistics s = request_errors_as_value_errors([&] {
                // Lets other Python threads run during the pass. Nothing in this scope may touch a
                // Python object; x is owned by the enclosing scope, which keeps its buffer alive.
                // The GIL is taken back when the inner lambda ends, before dict_of builds the
                // result.
                py::gil_scoped_release release;
                return torva::chunk_statistics(pm, x.data(), n, threads);
            });
            return dict_of(s);
        },
        py::arg("pass_model"), py::arg("X"), py::arg("threads") = 0,
        "The sufficient statistics of the rows of X under pass_model (a dict of numpy arrays); "
        "the same on any number of threads.");
    mod.def(
        "merge_statistics",
        [](const py::object& into, const py::dict& chunk) {
            // The total is a C++ copy, so the caller's 'into' dict is left as it was and the sum
            // comes back in a new one.
            torva::ChunkStatistics total = statistics_of(into);
            const torva::ChunkStatistics c = statistics_of(chunk);
            request_errors_as_value_errors([&] {
                torva::merge_statistics(total, c);
                return 0;
            });
            return dict_of(total);
        },
        py::arg("into"), py::arg("chunk"),
        "into + chunk, as a new dict (into None or {}: the chunk itself).");
    mod.def(
        "update_model",
        [](const py::dict& pass_model, const py::dict& total, double d_floor, const std::vector<double>& variances,
           bool factor_step, int factor_steps) {
            // Both dicts are turned into C++ structures first, because update_model runs below
            // without the GIL. The total should come from passes under this same pass_model.
            const torva::PassModel pm = pass_model_of(pass_model);
            const torva::ChunkStatistics t = statistics_of(total);
            torva::UpdateRules rules;
            rules.d_floor_share = d_floor;
            rules.variances = variances;
            rules.factor_step = factor_step;
            rules.factor_steps = factor_steps;
            torva::Mixture m = request_errors_as_value_errors([&] {
                py::gil_scoped_release release;
                return torva::update_model(pm, t, rules);
            });
            return conv.dict_of(m);
        },
        py::arg("pass_model"), py::arg("total"), py::arg("d_floor"), py::arg("variances"),
        py::arg("factor_step") = true, py::arg("factor_steps") = 0,
        "The model after one iteration from the merged statistics (a model dict); factor_step "
        "False keeps B and D (the last iteration of a fit); factor_steps the dense passes' factor "
        "steps per update (0: 10, the in-memory dense fit's under the aitken rule).");
    mod.def(
        "start_sums",
        [](const py::dict& pass, const py::array& x0, const py::array& w0, int g, int threads) {
            const auto x = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x0);
            if (!x || x.ndim() != 2) throw py::value_error("Expected 2D array for X");
            // The pass dict carries no p, so it is taken from X; centres of another width then
            // fail the count check in start_pass_of.
            const int p = static_cast<int>(x.shape(1));
            const torva::StartPass a = start_pass_of(pass, g, p);
            const auto w = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(w0);
            // Like X, the weights reach the library as a bare pointer, so their n x g shape is
            // checked here. The order matters: ndim is tested before shape(0) and shape(1) are
            // read.
            if (!w || w.ndim() != 2 || w.shape(0) != x.shape(0) || w.shape(1) != g)
                throw py::value_error("weights must be n x g (" + std::to_string(x.shape(0)) + " x " +
                                      std::to_string(g) + ")");
            torva::StartSums s = request_errors_as_value_errors([&] {
                py::gil_scoped_release release;
                return torva::start_sums(g, p, a, x.data(), x.shape(0), w.data(), threads);
            });
            return dict_of(s);
        },
        py::arg("start_pass"), py::arg("X"), py::arg("weights"), py::arg("g"), py::arg("threads") = 0,
        "The sums of the rows of X (on the model's scale) with weights (n x g) under start_pass, a "
        "pass the start asks for (start_by_passes); the same on any number of threads.");
    mod.def(
        "merge_start_sums",
        [](const py::object& into, const py::dict& chunk) {
            torva::StartSums total = start_sums_of(into);
            torva::merge_start_sums(total, start_sums_of(chunk));
            return dict_of(total);
        },
        py::arg("into"), py::arg("chunk"), "into + chunk, as a new dict (into None or {}: the chunk itself).");
    mod.def(
        "start_by_passes",
        [](const py::dict& form, double d_floor, const std::vector<double>& variances, const py::function& pass) {
            const torva::Mixture shape = shape_of(form);
            // The bridge from the library to the driver: when start_by_passes needs sums, it calls
            // this with a StartPass, which goes to Python as a dict, and the dict run_pass returns
            // is read back as StartSums. It captures by reference, so it must not outlive this
            // call.
            const torva::StartPassFn each = [&](const torva::StartPass& a) {
                return start_sums_of(pass(dict_of(a, shape.g, shape.p)));
            };
            // The GIL is kept during this call, unlike in start_sums, because the callback builds
            // dicts and calls a Python function.
            return conv.dict_of(request_errors_as_value_errors(
                [&] { return torva::start_by_passes(shape, start_rules_of(d_floor, variances), each); }));
        },
        py::arg("form"), py::arg("d_floor"), py::arg("variances"), py::arg("run_pass"),
        "The library's start from a partition (a model dict): run_pass(start_pass) returns the merged "
        "start sums of that pass over all the weighted rows; form: a model dict's g, p, q, covariance, "
        "common_d, distribution, nu_option and nu.");
    mod.def(
        "start_from_parameters",
        [](const py::dict& form, const py::array& weights, const py::array& means, const py::array& covariances,
           double d_floor, const std::vector<double>& variances) {
            const torva::Mixture shape = shape_of(form);
            torva::StoredParameters sp;
            // Copies an array's values in C order and drops its shape, so g, p and q reach the
            // library through the form alone.
            auto flat = [](const py::array& a0) {
                const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a0);
                if (!a) throw py::error_already_set();
                return std::vector<double>(a.data(), a.data() + a.size());
            };
            sp.weights = flat(weights);
            sp.means = flat(means);
            sp.covariances = flat(covariances);
            return conv.dict_of(request_errors_as_value_errors(
                [&] { return torva::start_from_parameters(shape, sp, start_rules_of(d_floor, variances)); }));
        },
        py::arg("form"), py::arg("weights"), py::arg("means"), py::arg("covariances"), py::arg("d_floor"),
        py::arg("variances"),
        "The same start from stored proportions, means and covariance matrices (a model dict).");
}

}  // namespace torva_python
