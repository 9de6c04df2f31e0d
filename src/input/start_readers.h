// Starting values stored after the data: readpara reads g means, packed
// lower-triangle covariance rows and g proportions; readalloc converts a
// partition (labels 1..g, one per observation) into proportions, means and
// covariances with divisor n(k). Both fill t, xmu and xvar rows 0..g-1.
#pragma once

#include <functional>

#include <span>

#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

void readpara(State& s, int g, FreeReader& data);

// The parts of stored parameters, read or placed in turn: the mean and the
// covariance matrix of each group (1-based), the proportions, then the whole
// set; or a partition's moments (allocation). parameter_part_line writes the
// console and report line of a part.
enum class ParameterPart { mean, covariance, proportions, all, allocation };
void parameter_part_line(ParameterPart part, int group);
// Told of each part as it is read or placed (empty: told to nobody).
using PartPlaced = std::function<void(ParameterPart part, int group)>;
void readalloc(State& s, std::span<const int> ialloc, int g);

// Checks a partition before it is converted: every label within 1..g and no
// group empty. Returns false after writing one line to the console and the
// report naming the observation (1-based) and its label, or the empty group.
bool check_partition(std::span<const int> ialloc, int g);

}  // namespace torva
