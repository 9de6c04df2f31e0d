// model.json: one fitted model with the standardisation it was fitted under
// and the names of its columns, written by `fit` and read by `score`.
#pragma once

#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva::cli {

struct SavedModel {
    Mixture model;                     // centre and scale set for a scaled run
    std::vector<std::string> columns;  // p names
    std::string run_id;                // the run that wrote it ("" when the file has none)
};

// The text of model.json (ends with a newline).
std::string model_json(const SavedModel& m);

// Reads the text of a model.json (`file` names it in messages). Throws
// CliError (status 2) naming the file and the field that is missing, of the
// wrong kind or size, or not a finite number.
SavedModel parse_model_json(const std::string& text, const std::string& file);

}  // namespace torva::cli
