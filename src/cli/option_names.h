// The command line's names of the library's fields: each rule the library
// reports ("FitRequest.tol: expected ...") is shown under the option or the
// file the user gave it with ("--tol: expected ..."), its text unchanged.
#pragma once

#include <string>

#include "cli/cli_error.h"
#include "torva/torva.h"

namespace torva::cli {

// The files of a command, for the fields that come from them (empty: none).
struct InputFiles {
    std::string data_file;
    std::string start_file;  // --start partition FILE or parameters FILE
    std::string model_file;  // score's MODEL
};

// The option or file of a library field: "--tol" for "FitRequest.tol", the
// data file for "Dataset.x", "model.json: means" for "Mixture.means"; a field
// of no option keeps its own name.
std::string option_name(const std::string& field, const InputFiles& files);

// A broken rule as the command's error: "option: message".
CliError in_command_terms(const RuleBreak& rule, const InputFiles& files);

}  // namespace torva::cli
