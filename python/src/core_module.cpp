// torva._core: the library's calls for Python. Arrays come in as numpy arrays
// of any real dtype and layout (copied once, into the engine's own storage) and
// go out as numpy arrays; a model travels as a dict of its arrays, so that the
// estimator's fitted attributes are the model. Every computation is the
// library's; this file only converts values and releases the GIL while the
// engine runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "passes_module.h"
#include "torva/torva.h"

namespace py = pybind11;
using torva_python::array_of;

namespace {

// ---- numpy in ------------------------------------------------------------------

// The row and column of a value that is not finite, named for the ValueError.
[[noreturn]] void throw_not_finite(const char* what, double v, py::ssize_t r, py::ssize_t c) {
    const std::string kind = std::isnan(v) ? "NaN" : "infinity";
    throw py::value_error("Input " + std::string(what) + " contains " + kind + " (row " +
                          std::to_string(r) + ", column " + std::to_string(c) + ").");
}

// Copies the n x p array a of element type T, whatever its strides, into
// out (observation-major doubles); throws ValueError at a value that is not
// finite.
template <class T>
void copy_strided(const py::array& a, const char* what, std::vector<double>& out) {
    const py::ssize_t n = a.shape(0), p = a.shape(1);
    const py::ssize_t s0 = a.strides(0), s1 = a.strides(1);
    const char* base = static_cast<const char*>(a.data());
    out.resize(static_cast<std::size_t>(n * p));
    double* dst = out.data();
    for (py::ssize_t j = 0; j < n; ++j) {
        const char* row = base + j * s0;
        for (py::ssize_t k = 0; k < p; ++k) {
            T t;
            std::memcpy(&t, row + k * s1, sizeof(T));
            const double v = static_cast<double>(t);
            if (!std::isfinite(v)) throw_not_finite(what, v, j, k);
            *dst++ = v;
        }
    }
}

// An n x p matrix of reals: native float32, float64 and long double are read
// in place whatever their strides; any other dtype (integers, another byte
// order) is converted by numpy first.
std::vector<double> matrix_values(const py::array& a0, const char* what, int& n, int& p) {
    if (a0.ndim() != 2) {
        throw py::value_error("Expected 2D array for " + std::string(what) + ", got " +
                              std::to_string(a0.ndim()) + "D array instead.");
    }
    if (a0.shape(0) > INT32_MAX || a0.shape(1) > INT32_MAX) {
        throw py::value_error(std::string(what) + " has more rows or columns than the engine can hold");
    }
    n = static_cast<int>(a0.shape(0));
    p = static_cast<int>(a0.shape(1));
    std::vector<double> out;
    const py::dtype dt = a0.dtype();
    if (dt.is(py::dtype::of<double>())) {
        copy_strided<double>(a0, what, out);
    } else if (dt.is(py::dtype::of<float>())) {
        copy_strided<float>(a0, what, out);
    } else if (dt.is(py::dtype::of<long double>())) {
        copy_strided<long double>(a0, what, out);
    } else {
        auto converted = py::array_t<double, py::array::forcecast>::ensure(a0);
        if (!converted) throw py::error_already_set();
        copy_strided<double>(converted, what, out);
    }
    return out;
}

// The engine's view of X: a C-contiguous, aligned float64 array is read
// where it lies (the handle keeps it alive); any other layout or dtype is
// copied once into `copy`.
struct DataHandle {
    py::array array;           // the caller's array, held while the engine reads it
    std::vector<double> copy;  // the values when X could not be read in place
    torva::DataView view;
    int n() const { return view.n; }
    int p() const { return view.p; }
};

bool readable_in_place(const py::array& a) {
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    return a.ndim() == 2 && a.dtype().is(py::dtype::of<double>()) &&
           (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
           (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && a.dtype().byteorder() != '>';
}

DataHandle data_of(const py::array& x, const std::vector<std::string>& names) {
    DataHandle h;
    int n = 0, p = 0;
    if (readable_in_place(x)) {
        if (x.shape(0) > INT32_MAX || x.shape(1) > INT32_MAX)
            throw py::value_error("X has more rows or columns than the engine can hold");
        n = static_cast<int>(x.shape(0));
        p = static_cast<int>(x.shape(1));
        h.array = x;
        const double* v = static_cast<const double*>(x.data());
        const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(p);
        for (std::size_t i = 0; i < count; ++i)
            if (!std::isfinite(v[i]))
                throw_not_finite("X", v[i], static_cast<py::ssize_t>(i / static_cast<std::size_t>(p)),
                                 static_cast<py::ssize_t>(i % static_cast<std::size_t>(p)));
        h.view = torva::DataView{n, p, v};
    } else {
        h.copy = matrix_values(x, "X", n, p);
        h.view = torva::DataView{n, p, h.copy.data()};
    }
    if (!names.empty() && names.size() != static_cast<std::size_t>(p))
        throw py::value_error("Dataset.names: expected p = " + std::to_string(p) + " names or none, got " +
                              std::to_string(names.size()));
    return h;
}

// The values of any array-like, in C order, as doubles.
std::vector<double> flat_of(const py::handle& h) {
    auto a = py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(h);
    if (!a) throw py::error_already_set();
    return std::vector<double>(a.data(), a.data() + a.size());
}

// ---- numpy out -----------------------------------------------------------------


// A numpy array of the given shape over v's own storage (moved, not
// copied: a large result is not held twice).
py::array_t<double> array_moved(std::vector<double>&& v, std::vector<py::ssize_t> shape) {
    py::ssize_t count = 1;
    for (py::ssize_t d : shape) count *= d;
    if (count != static_cast<py::ssize_t>(v.size())) {
        throw std::runtime_error("internal: array of " + std::to_string(v.size()) +
                                 " values does not have the shape asked for");
    }
    auto* held = new std::vector<double>(std::move(v));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(shape, held->data(), owner);
}

// As array_of, or None for an empty v (no standardisation, normal components).
py::object double_or_none(const std::vector<double>& v, std::vector<py::ssize_t> shape) {
    if (v.empty()) return py::none();
    return array_of(v, std::move(shape));
}

py::object moved_or_none(std::vector<double>&& v, std::vector<py::ssize_t> shape) {
    if (v.empty()) return py::none();
    return array_moved(std::move(v), std::move(shape));
}

// ---- option names --------------------------------------------------------------

torva::Covariance covariance_of(const std::string& s) {
    torva::Covariance c{};
    if (!torva::covariance_named(s, c))
        throw py::value_error("covariance must be 'unrestricted' or 'equal'; got '" + s + "'");
    return c;
}
torva::Distribution distribution_of(const std::string& s) {
    torva::Distribution d{};
    if (!torva::distribution_named(s, d))
        throw py::value_error("distribution must be 'normal' or 't'; got '" + s + "'");
    return d;
}
torva::NuOption nu_option_of(const std::string& s) {
    torva::NuOption o{};
    if (!torva::nu_option_named(s, o))
        throw py::value_error("nu_option must be 'fixed', 'per_component', 'common' or 'moments'; got '" + s + "'");
    return o;
}

// ---- models --------------------------------------------------------------------

// The model of a dict as dict_of makes it (the estimator's fitted
// attributes); ValueError when an array does not hold g, p and q's values.
torva::Mixture mixture_of(const py::dict& m) {
    torva::Mixture x;
    x.g = m["g"].cast<int>();
    x.p = m["p"].cast<int>();
    x.q = m["q"].cast<int>();
    x.covariance = covariance_of(m["covariance"].cast<std::string>());
    x.common_d = m["common_d"].cast<bool>();
    x.distribution = distribution_of(m["distribution"].cast<std::string>());
    if (m.contains("nu_option") && !m["nu_option"].is_none()) {
        x.nu_option = nu_option_of(m["nu_option"].cast<std::string>());
    }
    x.weights = flat_of(m["weights"]);
    x.means = flat_of(m["means"]);
    x.loadings = flat_of(m["loadings"]);
    x.specific_variances = flat_of(m["specific_variances"]);
    if (m.contains("nu") && !m["nu"].is_none()) x.nu = flat_of(m["nu"]);
    if (m.contains("centre") && !m["centre"].is_none()) x.centre = flat_of(m["centre"]);
    if (m.contains("scale") && !m["scale"].is_none()) x.scale = flat_of(m["scale"]);
    const auto g = static_cast<std::size_t>(x.g), p = static_cast<std::size_t>(x.p),
               q = static_cast<std::size_t>(x.q);
    auto check = [](const char* name, std::size_t have, std::size_t want) {
        if (have != want) {
            throw py::value_error(std::string("model ") + name + " holds " + std::to_string(have) +
                                  " values where " + std::to_string(want) + " are needed");
        }
    };
    if (x.g < 1 || x.p < 1 || x.q < 1) throw py::value_error("model g, p and q must be at least 1");
    check("weights", x.weights.size(), g);
    check("means", x.means.size(), g * p);
    check("loadings", x.loadings.size(), g * p * q);
    check("specific_variances", x.specific_variances.size(), g * p);
    if (x.distribution == torva::Distribution::t) check("nu", x.nu.size(), g);
    if (!x.centre.empty() || !x.scale.empty()) {
        check("centre", x.centre.size(), p);
        check("scale", x.scale.size(), p);
    }
    return x;
}

// A model as a dict of numpy arrays shaped (g,), (g, p), (g, p, q).
py::dict dict_of(const torva::Mixture& m) {
    py::dict d;
    d["g"] = m.g;
    d["p"] = m.p;
    d["q"] = m.q;
    d["covariance"] = torva::covariance_name(m.covariance);
    d["common_d"] = m.common_d;
    d["distribution"] = torva::distribution_name(m.distribution);
    d["nu_option"] = m.distribution == torva::Distribution::t ? py::object(py::str(torva::nu_option_name(m.nu_option)))
                                                               : py::object(py::none());
    d["weights"] = array_of(m.weights, {m.g});
    d["means"] = array_of(m.means, {m.g, m.p});
    d["loadings"] = array_of(m.loadings, {m.g, m.p, m.q});
    d["specific_variances"] = array_of(m.specific_variances, {m.g, m.p});
    d["nu"] = double_or_none(m.nu, {m.g});
    d["centre"] = double_or_none(m.centre, {m.p});
    d["scale"] = double_or_none(m.scale, {m.p});
    return d;
}

py::dict dict_of(const torva::Criteria& c) {
    py::dict d;
    d["free_parameters"] = c.k;
    d["bic"] = c.bic;
    d["aic"] = c.aic;
    d["icl"] = c.icl;
    return d;
}

// One fit of n observations as a dict: its status, trace, starts, model,
// posteriors and t-weights (n x g) and the library's criteria; a skipped
// fit has None for the model and what derives from it. The n x g arrays
// are moved into numpy (f's are left empty), not copied.
py::dict dict_of(torva::FitOutcome& f, int n) {
    py::dict d;
    d["g"] = f.g;
    d["q"] = f.q;
    d["status"] = f.status;
    d["status_name"] = torva::fit_status_name(f.fit_status);
    d["status_text"] = f.status_text;
    d["path"] = torva::path_name(f.path);
    d["skipped"] = f.skipped;
    d["log_likelihood"] = f.log_likelihood;
    d["iterations"] = f.iterations;
    d["passes"] = f.passes;
    d["converged"] = f.converged;
    d["flags"] = torva::flag_text(f.flags);
    d["degenerate"] = f.degenerate();
    d["flag_bits"] = f.flags;
    d["trace"] = array_of(f.trace, {static_cast<py::ssize_t>(f.trace.size())});
    py::list starts;
    for (const auto& s : f.starts) {
        py::dict r;
        r["kind"] = s.correlation ? "correlation" : s.kmeans ? "kmeans" : "random";
        r["index"] = s.index;
        r["log_likelihood"] = s.log_likelihood;
        r["status"] = s.status;
        r["accepted"] = s.accepted;
        starts.append(r);
    }
    d["starts"] = starts;
    if (f.skipped) {
        d["model"] = py::none();
        d["posteriors"] = py::none();
        d["tweights"] = py::none();
        d["criteria"] = py::none();
        return d;
    }
    d["model"] = dict_of(f.model);
    const int g = f.model.g;
    d["criteria"] = dict_of(torva::criteria(f, n));  // from the posteriors, before they move
    d["posteriors"] = moved_or_none(std::move(f.posteriors), {n, g});
    d["tweights"] = moved_or_none(std::move(f.tweights), {n, g});
    return d;
}

// ---- the fit request -----------------------------------------------------

// The value of key in a fit request; KeyError when it is missing.
template <class T>
T get(const py::dict& d, const char* key) {
    if (!d.contains(key)) throw py::key_error(std::string("fit request lacks '") + key + "'");
    return d[key].cast<T>();
}

// The engine's fit request of the dict the Python side makes.
torva::FitRequest spec_of(const py::dict& s) {
    torva::FitRequest f;
    f.g_min = get<int>(s, "g_min");
    f.g_max = get<int>(s, "g_max");
    f.q = get<int>(s, "q");
    f.covariance = covariance_of(get<std::string>(s, "covariance"));
    f.common_d = get<bool>(s, "common_d");
    f.distribution = distribution_of(get<std::string>(s, "distribution"));
    f.nu_option = nu_option_of(get<std::string>(s, "nu_option"));
    f.nu = get<std::vector<double>>(s, "nu");
    const auto start = get<std::string>(s, "start");
    if (!torva::start_named(start, f.start))
        throw py::value_error("start must be 'auto', 'partition' or 'parameters'; got '" + start + "'");
    if (f.start == torva::StartKind::partition) {
        f.partition = get<std::vector<int>>(s, "partition");
    } else if (f.start == torva::StartKind::parameters) {
        const py::dict p = get<py::dict>(s, "parameters");
        f.parameters.weights = flat_of(p["weights"]);
        f.parameters.means = flat_of(p["means"]);
        f.parameters.covariances = flat_of(p["covariances"]);
    }
    f.search.random_starts = get<std::optional<int>>(s, "random_starts");
    f.search.subsample_percent = get<double>(s, "subsample_percent");
    f.search.kmeans_starts = get<std::optional<int>>(s, "kmeans_starts");
    if (s.contains("search_sample")) f.search.sample = get<long long>(s, "search_sample");
    const auto loadings = get<std::string>(s, "loadings");
    if (!torva::loadings_named(loadings, f.search.loadings))
        throw py::value_error("loadings_init must be 'eigen' or 'random'; got '" + loadings + "'");
    f.search.seeds = get<std::array<int, 3>>(s, "seeds");
    if (s.contains("stopping")) {
        const auto stopping = get<std::string>(s, "stopping");
        if (!torva::stopping_named(stopping, f.stopping))
            throw py::value_error("stopping must be 'aitken' or 'legacy'; got '" + stopping + "'");
    }
    if (s.contains("acceleration")) {
        const auto acceleration = get<std::string>(s, "acceleration");
        if (!torva::acceleration_named(acceleration, f.acceleration))
            throw py::value_error("acceleration must be 'none' or 'squarem'; got '" + acceleration + "'");
    }
    if (s.contains("path")) {
        const auto path = get<std::string>(s, "path");
        if (!torva::path_named(path, f.path))
            throw py::value_error("path must be 'auto', 'dense' or 'low-rank'; got '" + path + "'");
    }
    if (s.contains("starts")) {
        const auto starts = get<std::string>(s, "starts");
        if (!torva::starts_named(starts, f.starts))
            throw py::value_error("starts must be 'strong' or 'legacy'; got '" + starts + "'");
    }
    if (s.contains("d_floor")) f.d_floor = get<double>(s, "d_floor");
    // No tolerance given: the stopping rule's own.
    f.tol = s.contains("tol") && !s["tol"].is_none() ? get<double>(s, "tol") : torva::default_tol(f.stopping);
    f.max_iter = get<int>(s, "max_iter");
    f.scale = get<bool>(s, "scale");
    f.threads = get<int>(s, "threads");
    return f;
}

// torva._core.RequestError, a ValueError carrying the library's broken rule:
// its field ("FitRequest.tol") and message, which the package shows under
// its own parameter name.
PyObject* request_error_type = nullptr;

// The engine's RequestError is the caller's mistake: a RequestError (a
// ValueError) in Python, with what() as its text. (Storage that cannot be
// had, std::bad_alloc with its message, is a MemoryError.)
template <class F>
auto spec_errors_as_value_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const torva::RequestError& e) {
        py::object error = py::reinterpret_borrow<py::object>(request_error_type)(e.what());
        error.attr("field") = e.field;
        error.attr("message") = e.message;
        PyErr_SetObject(request_error_type, error.ptr());
        throw py::error_already_set();
    }
}

// Callbacks that look for a pending signal (Ctrl-C) at each progress report
// of the engine (every EM iteration of a final fit, every start): the
// handler's exception (KeyboardInterrupt) then ends the run and reaches the
// caller once the engine has let go of everything.
torva::Callbacks interruptible() {
    torva::Callbacks cb;
    cb.progress = [](const torva::Progress&) {
        py::gil_scoped_acquire hold;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    return cb;
}

// The fits of spec s to X, with the GIL released while the engine runs.
// The storage a call on X would hold, checked before X's values are read.
void check_storage_first(const py::array& x, const torva::FitRequest& spec, bool bootstrap) {
    if (x.ndim() == 2 && x.shape(1) >= 1 && x.shape(1) <= INT32_MAX)
        torva::check_fit_storage(static_cast<long long>(x.shape(0)), static_cast<int>(x.shape(1)), spec, bootstrap);
}

py::dict run_fit(const py::array& x, const std::vector<std::string>& names, const py::dict& s) {
    const torva::FitRequest spec = spec_of(s);
    check_storage_first(x, spec, false);
    const DataHandle data = data_of(x, names);
    torva::RunResult r = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        return torva::fit(data.view, spec, interruptible());
    });
    py::dict out;
    py::list fits;
    for (auto& f : r.fits) {
        fits.append(dict_of(f, data.n()));  // its n x g arrays moved into numpy
    }
    out["fits"] = fits;
    out["centre"] = double_or_none(r.centre, {data.p()});
    out["scale"] = double_or_none(r.scale, {data.p()});
    return out;
}

// The bootstrap of -2 log Lambda for spec s's g, with the GIL released.
py::dict run_bootstrap(const py::array& x, const std::vector<std::string>& names, const py::dict& s,
                       int replications) {
    const torva::FitRequest spec = spec_of(s);
    check_storage_first(x, spec, true);
    const DataHandle data = data_of(x, names);
    torva::BootstrapResult r = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        return torva::bootstrap_lrt(data.view, spec, replications, interruptible());
    });
    py::dict out;
    out["g"] = r.g;
    out["statistic"] = r.statistic;
    out["replicates"] = array_of(r.replicates, {static_cast<py::ssize_t>(r.replicates.size())});
    out["p_value"] = r.p_value;
    out["fit_g"] = dict_of(r.fit_g, data.n());
    out["fit_g1"] = dict_of(r.fit_g1, data.n());
    return out;
}

// ValueError unless the data have the model's number of variables.
void check_columns(const torva::Mixture& m, const DataHandle& d) {
    if (d.p() != m.p) {
        throw py::value_error("X has " + std::to_string(d.p()) + " features, but the model is expecting " +
                              std::to_string(m.p) + " features as input.");
    }
}

// Posteriors, log-densities, labels and log-likelihood of X under model.
py::dict run_score(const py::dict& model, const py::array& x) {
    const torva::Mixture m = mixture_of(model);
    const DataHandle data = data_of(x, {});
    check_columns(m, data);
    torva::Scores s = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        return torva::score(m, data.view);
    });
    py::dict out;
    out["posteriors"] = array_moved(std::move(s.posteriors), {data.n(), m.g});
    out["log_density"] = array_moved(std::move(s.log_density), {data.n()});
    py::array_t<std::int64_t> labels(data.n());
    for (int j = 0; j < data.n(); ++j) labels.mutable_data()[j] = s.labels[static_cast<std::size_t>(j)];
    out["labels"] = labels;
    out["log_likelihood"] = s.log_likelihood;
    return out;
}

// The criteria of the model on X: its log-likelihood and posteriors on X.
py::dict run_criteria(const py::dict& model, const py::array& x) {
    torva::FitOutcome f;
    f.model = mixture_of(model);
    const DataHandle data = data_of(x, {});
    check_columns(f.model, data);
    torva::Criteria c = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        torva::Scores s = torva::score(f.model, data.view);
        f.g = f.model.g;
        f.q = f.model.q;
        f.log_likelihood = s.log_likelihood;
        f.posteriors = std::move(s.posteriors);
        return torva::criteria(f, data.n());
    });
    return dict_of(c);
}

// Factor scores (n x q) of X's observations in their 0-based components.
py::array_t<double> run_factor_scores(const py::dict& model, const py::array& x,
                                      const std::vector<int>& labels) {
    const torva::Mixture m = mixture_of(model);
    const DataHandle data = data_of(x, {});
    check_columns(m, data);
    if (labels.size() != static_cast<std::size_t>(data.n())) {
        throw py::value_error("labels hold " + std::to_string(labels.size()) + " values for " +
                              std::to_string(data.n()) + " observations");
    }
    std::vector<double> z = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        return torva::factor_scores(m, data.view, labels);
    });
    return array_moved(std::move(z), {data.n(), m.q});
}

// n observations drawn from model and their 0-based components.
py::tuple run_sample(const py::dict& model, int n, std::array<int, 3> seeds) {
    const torva::Mixture m = mixture_of(model);
    torva::Sample s = spec_errors_as_value_errors([&] {
        py::gil_scoped_release release;
        return torva::sample(m, n, seeds);
    });
    py::array_t<std::int64_t> labels(s.data.n);
    for (int j = 0; j < s.data.n; ++j) labels.mutable_data()[j] = s.labels[static_cast<std::size_t>(j)];
    return py::make_tuple(array_moved(std::move(s.data.x), {s.data.n, s.data.p}), labels);
}

}  // namespace

PYBIND11_MODULE(_core, mod) {
    mod.doc() = "torva's engine: fits, scores, samples, criteria and the bootstrap";
    static py::exception<torva::RequestError> request_error(mod, "RequestError", PyExc_ValueError);
    request_error_type = request_error.ptr();
    mod.def(
        "data_address",
        [](const py::array& x) { return reinterpret_cast<std::uintptr_t>(data_of(x, {}).view.x); },
        py::arg("X"),
        "The address of the values the engine reads for X: X's own buffer when it is read in place.");
    mod.def(
        "stopping_met",
        [](const std::string& rule, double tol, const std::vector<double>& trace) {
            torva::Stopping st{};
            if (!torva::stopping_named(rule, st)) throw py::value_error("stopping must be 'aitken' or 'legacy'");
            return torva::stopping_met(st, tol, trace);
        },
        py::arg("stopping"), py::arg("tol"), py::arg("trace"),
        "Whether a fit with these log-likelihoods so far has met the library's stopping rule.");
    mod.def(
        "default_tol",
        [](const std::string& rule) {
            torva::Stopping st{};
            if (!torva::stopping_named(rule, st)) throw py::value_error("stopping must be 'aitken' or 'legacy'");
            return torva::default_tol(st);
        },
        py::arg("stopping"), "The stopping rule's own tolerance.");
    mod.def("fit", &run_fit, py::arg("X"), py::arg("names"), py::arg("spec"),
            "Fits spec['g_min']..spec['g_max'] to X; a dict of the fits and the standardisation.");
    mod.def("bootstrap_lrt", &run_bootstrap, py::arg("X"), py::arg("names"), py::arg("spec"),
            py::arg("replications"), "-2 log Lambda for g against g + 1 and its bootstrap distribution.");
    mod.def("score", &run_score, py::arg("model"), py::arg("X"),
            "Posteriors, log-densities, labels and log-likelihood of X under model.");
    mod.def("criteria", &run_criteria, py::arg("model"), py::arg("X"),
            "Free parameters, BIC, AIC and ICL of model on X.");
    mod.def(
        "criteria_from_sums",
        [](const py::dict& model, double log_likelihood, double class_log_sum, long long n) {
            const torva::Mixture m = mixture_of(model);
            return dict_of(spec_errors_as_value_errors(
                [&] { return torva::criteria_from_sums(m, log_likelihood, class_log_sum, n); }));
        },
        py::arg("model"), py::arg("log_likelihood"), py::arg("class_log_sum"), py::arg("n"),
        "Free parameters, BIC, AIC and ICL of model from sums over n observations formed "
        "elsewhere: the log-likelihood and the sum of each observation's log posterior of its class.");
    mod.def("factor_scores", &run_factor_scores, py::arg("model"), py::arg("X"), py::arg("labels"),
            "Factor scores of each observation in its (0-based) component.");
    mod.def("sample", &run_sample, py::arg("model"), py::arg("n"), py::arg("seeds"),
            "n observations drawn from model (on its own scale) and their 0-based components.");
    mod.def(
        "covariances", [](const py::dict& model) {
            const torva::Mixture m = mixture_of(model);
            return array_moved(spec_errors_as_value_errors([&] { return torva::covariances(m); }), {m.g, m.p, m.p});
        },
        py::arg("model"), "The components' covariance matrices B B' + D, g x p x p.");
    mod.def(
        "free_parameters",
        [](const py::dict& model) {
            const torva::Mixture m = mixture_of(model);
            return spec_errors_as_value_errors([&] { return torva::free_parameters(m); });
        },
        py::arg("model"), "The free parameters of model.");
    mod.def(
        "choose_fit",
        [](const std::vector<double>& values, const std::vector<unsigned>& flags, bool allow_degenerate) {
            if (values.size() != flags.size())
                throw py::value_error("choose_fit: " + std::to_string(values.size()) + " values but " +
                                      std::to_string(flags.size()) + " flags");
            return torva::choose_fit(values, flags, allow_degenerate);
        },
        py::arg("values"), py::arg("flags"), py::arg("allow_degenerate"),
        "The index of the fit a criterion chooses (smallest finite value, degenerate fits skipped unless "
        "allowed); -1 when none.");
    mod.def("identified", &torva::identified, py::arg("p"), py::arg("q"),
            "Whether q factors of p variables are identified: (p - q)^2 >= p + q.");
    mod.def("full_factors", &torva::full_factors, py::arg("p"),
            "The q from which every covariance matrix is B B' + D: a range of q stops there.");
    mod.def("saturating_factors", &torva::saturating_factors, py::arg("p"),
            "The smallest q at which a component's count reaches the full covariance's p(p+1)/2.");
#ifdef TORVA_PYTHON_PASSES
    torva_python::register_passes(mod, &mixture_of, static_cast<py::dict (*)(const torva::Mixture&)>(&dict_of));
#endif
    mod.def(
        "seeds_from", [](std::uint64_t v) { return torva::seeds_from(v); }, py::arg("value"),
        "The generator's three seeds made from one integer.");
}
