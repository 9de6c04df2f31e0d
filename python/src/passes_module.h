// The pass functions of torva._core (passes_module.cpp), registered by the
// module with the model conversions of core_module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "torva/torva.h"

namespace torva_python {

using MixtureFromDict = torva::Mixture (*)(const pybind11::dict&);
using DictFromMixture = pybind11::dict (*)(const torva::Mixture&);

// Adds pass_model, chunk_statistics, merge_statistics and update_model to mod.
void register_passes(pybind11::module_& mod, MixtureFromDict mixture_of, DictFromMixture dict_of);

}  // namespace torva_python
