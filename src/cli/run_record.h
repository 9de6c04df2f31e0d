// What a `fit` or `bootstrap` command produced, as the output writers take
// it: the options, the data summary, one record per fitted (g, q) with its
// criteria, the models chosen by BIC and ICL, and the bootstrap's figures.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output_folder.h"
#include "torva/torva.h"

namespace torva::cli {

struct DataSummary {
    std::string file;
    int n = 0;
    int p = 0;
    std::vector<std::string> columns;
    bool scaled = false;
    std::vector<double> centre, scale;  // p each for a scaled run, else empty
};

struct FitRecord {
    FitOutcome outcome;  // its model carries centre and scale for a scaled run
    Criteria criteria;   // k, BIC, AIC, ICL (NaN when the fit gave no log-likelihood)
    Family family;       // the model family it belongs to
};

struct BootstrapSummary {
    int g = 0;
    double statistic = 0.0;
    std::vector<double> replicates;
    double p_value = 0.0;
};

struct RunRecord {
    std::string command;              // "fit" or "bootstrap"
    std::string run_id;               // the output folder's run (in every file it writes)
    std::vector<FileDigest> files;    // the other files of the run, as results.json lists them
    FitOptions options;
    std::array<int, 3> seeds = {0, 0, 0};  // the seeds the run used
    DataSummary data;
    std::vector<FitRecord> fits;      // q outer, g inner (g_min first)
    int chosen_bic = -1;              // index into fits, -1 when no fit qualifies
    int chosen_icl = -1;
    std::optional<BootstrapSummary> bootstrap;
    std::vector<std::string> notes;   // what the run decided on its own (q values skipped, scales)
};

// Whether a fit may be chosen: it ran (not skipped), did not end early
// (status not above 0), has a finite criterion and its posteriors.
bool choosable(const FitRecord& f, double criterion);

// The fits of smallest BIC and smallest ICL (the first of equals) among the
// choosable ones, by the library's choose_fit: degenerate fits only with
// options.choose_degenerate; -1 when none qualifies. Overwrites r.chosen_bic
// and r.chosen_icl.
void choose(RunRecord& r);

}  // namespace torva::cli
