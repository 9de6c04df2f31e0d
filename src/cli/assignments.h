// assignments.csv (and the score command's scores.csv): one row per
// observation with its class, its largest posterior, every posterior and,
// when given, its t-weights, its factor scores in its class and its
// log-density; or assignments.npy, the same numbers as one float64 array.
// Both are written streaming into an output folder, the rows formed in
// blocks side by side and written in order, so a file of 10^8 rows is never
// held whole and its bytes are the same on any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/output_folder.h"
#include "torva/torva.h"

namespace torva::cli {

// The columns, read where they lie (nothing is copied).
struct AssignmentColumns {
    int n = 0;
    int g = 0;
    int q = 0;
    const double* posteriors = nullptr;   // n x g
    const double* tweights = nullptr;     // n x g, or null
    const double* scores = nullptr;       // n x q, or null
    const double* log_density = nullptr;  // n, or null
    // Factor scores formed block by block (when scores is null): E(z | x) in
    // each observation's class, by factor_scores of `model` on `data`.
    const Mixture* model = nullptr;
    DataView data;
};

// How the rows are formed: blocks of block_rows rows, up to `threads` at
// once (as FitRequest::threads: 0 the engine's choice).
struct RowWriting {
    int threads = 0;
    std::size_t block_rows = std::size_t{1} << 15;
};

// The 0-based component of the largest posterior of each observation (the
// first of equals).
std::vector<int> classes(const double* posteriors, int n, int g);

// The CSV's header line: "observation,class,max_posterior,posterior_1,...",
// then "tweight_i", "score_l" and "log_density" columns for what is given.
std::string assignments_csv_header(const AssignmentColumns& a);

// Writes the CSV (observation and class 1-based) as `name` in `folder`'s
// streaming stage. CliError naming the file when a write fails.
FileDigest stage_assignments_csv(OutputFolder& folder, const std::string& name, const AssignmentColumns& a,
                                 const RowWriting& w);

// The names of the .npy array's columns: "class" (1-based), "posterior_i",
// then "tweight_i" and "score_l" for what is given.
std::vector<std::string> assignments_npy_columns(const AssignmentColumns& a);

// The .npy header (version 1.0, '<f8', C order, shape (n, columns), padded
// to a multiple of 64 bytes) and the file written as `name` in `folder`.
std::string assignments_npy_header(const AssignmentColumns& a);
FileDigest stage_assignments_npy(OutputFolder& folder, const std::string& name, const AssignmentColumns& a,
                                 const RowWriting& w);

}  // namespace torva::cli
