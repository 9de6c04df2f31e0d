// The command line's entry and its three commands. Each returns the exit
// status: 0 done (also when a fit failed: results.json says so), 1 storage
// could not be had, 2 an option, input file or output file the command
// cannot use; messages are one line on standard error.
#pragma once

#include "cli/options.h"

namespace torva::cli {

// Runs the command of argv (argc > 1); the dialogue is not run from here.
int main(int argc, const char* const* argv);

// Fits every (g, q) of the ranges; writes results.json, results.mat and, for
// the model BIC chooses, assignments.csv and model.json.
int run_fit(const FitOptions& o);

// The bootstrap of -2 log Lambda for g against g + 1; the same files, with the
// test's figures in results.json and results.mat.
int run_bootstrap(const FitOptions& o);

// Scores a data file under a model.json: scores.csv and score.json.
int run_score(const ScoreOptions& o);

}  // namespace torva::cli
