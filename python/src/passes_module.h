// The pass functions of torva._core (passes_module.cpp), registered by the
// module with the model conversions of core_module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva_python {

// A new numpy array of the given shape holding v.
inline pybind11::array_t<double> array_of(const std::vector<double>& v, std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<double> a(shape);
    if (a.size() != static_cast<pybind11::ssize_t>(v.size())) {
        throw std::runtime_error("internal: array of " + std::to_string(v.size()) +
                                 " values does not have the shape asked for");
    }
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
    return a;
}

using MixtureFromDict = torva::Mixture (*)(const pybind11::dict&);
using DictFromMixture = pybind11::dict (*)(const torva::Mixture&);

// Adds pass_model, chunk_statistics, merge_statistics and update_model to mod.
void register_passes(pybind11::module_& mod, MixtureFromDict mixture_of, DictFromMixture dict_of);

}  // namespace torva_python
