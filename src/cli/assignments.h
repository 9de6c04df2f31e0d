// assignments.csv (and the score command's scores.csv): one row per
// observation with its class, its largest posterior, every posterior and,
// when given, its t-weights, its factor scores in its class and its
// log-density.
#pragma once

#include <string>
#include <vector>

namespace torva::cli {

struct AssignmentColumns {
    int n = 0;
    int g = 0;
    int q = 0;
    std::vector<double> posteriors;   // n x g
    std::vector<double> tweights;     // n x g, or empty
    std::vector<double> scores;       // n x q, or empty
    std::vector<double> log_density;  // n, or empty
};

// The 0-based component of the largest posterior of each observation (the
// first of equals).
std::vector<int> classes(const std::vector<double>& posteriors, int n, int g);

// The CSV text: header "observation,class,max_posterior,posterior_1,...",
// then "tweight_i", "score_l" and "log_density" columns for what is given;
// observation and class are 1-based.
std::string assignments_csv(const AssignmentColumns& a);

}  // namespace torva::cli
