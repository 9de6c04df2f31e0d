// Run settings answered in the dialogue and handed down the analyses; const
// once the dialogue has filled them.
#pragma once

#include <array>
#include <string>

#include "engine/model_state.h"
#include "factor/factor_options.h"

namespace torva {

struct Settings {
    int imode = 0;  // 2 one g, 3 a range of g, 4 bootstrap (menu answer plus 1)
    int gmin = 0;
    int gmax = 0;
    double istart = 0.0;  // 1 partition, 2 parameters, 3 automatic start search
    double itrans = 0.0;  // 1 transpose the data
    double iscale = 0.0;  // 1 standardise every column
    int nrand = 0;
    int nkmean = 0;
    // The library's strong search: a kind left to its default count grows
    // with g (strong_counts).
    bool grow_nrand = false, grow_nkmean = false;
    double psub = 100.0;
    int nboot = 0;
    Faopts faopts = {1, 0, 0};
    std::array<int, 2> itmax = {1500, 1500};  // start search, final fit
    std::array<double, 2> tol = {static_cast<double>(0.001f), static_cast<double>(0.001f)};
    bool aitken = false;  // final fits stop by the Aitken test with tol[1] (absolute), not the dialogue's
    int factor_steps = 1;  // factor-analyser steps after each M-step of a final fit
    bool squarem = false;  // final fits under the Aitken test take the squared iteration (FitOptions::squarem)
    bool strong_starts = false;  // the library's search scheme (k-means++, random subsets, starts growing with g)
    // The library's search: beyond this many observations its starts are
    // fitted on a sample of that many rows (0: on all of them).
    long long search_sample = 0;
    std::string infile;  // the whole name as typed, trailing blanks removed
};

// The 30-character field the report header shows for a file name (display
// only: a longer name is cut here, but the file used is the whole name).
inline std::string padded30(const std::string& name) {
    std::string s = name.substr(0, 30);
    s.resize(30, ' ');
    return s;
}

// A file name in a console message: the whole name, padded to 30 characters.
inline std::string shown_name(const std::string& name) {
    std::string s = name;
    if (s.size() < 30) s.resize(30, ' ');
    return s;
}

// Number of component rows of the run: gmax for a range of g, gmin + 1 otherwise.
int component_rows(const Settings& st);

// Checks that the model and work arrays of the run's component rows can all
// be had (the G covariance matrices, the n x G arrays, the nu solver's work)
// before any is made. Throws std::bad_alloc when they cannot.
void check_run_storage(const State& s, const Settings& st);

}  // namespace torva
