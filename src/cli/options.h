// The command line's subcommands and their options: `torva fit`, `torva
// bootstrap` and `torva score`. Every default is the library's (FitRequest and
// SearchOptions), which are the dialogue's usual answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/families.h"
#include "cli/table_reader.h"
#include "torva/torva.h"

namespace torva::cli {

// A number or an inclusive range of numbers: "3" or "1:6".
struct IntRange {
    int min = 1;
    int max = 1;
};

// Parses "N" or "A:B" (both at least `lowest`, and A <= B when `ordered`);
// CliError naming `option` otherwise.
IntRange parse_range(const std::string& text, const std::string& option, int lowest = 1, bool ordered = true);

// How the generator is seeded: the library's default (a first seed of 0: the
// generator's own state after its self-test), three seeds as given, or one
// integer that the library maps to three seeds.
struct SeedChoice {
    std::array<int, 3> seeds = {0, 0, 0};
    std::optional<std::uint64_t> value;  // set: seeds_from(*value)
};

// Parses "A,B,C" (three seeds) or "N" (one integer); CliError otherwise.
SeedChoice parse_seeds(const std::string& text);

// Everything `fit` and `bootstrap` take; the defaults are FitRequest's.
struct FitOptions {
    std::string data_file;
    HeaderMode header = HeaderMode::detect;
    TableLayout layout;
    IntRange groups;
    IntRange factors;
    // The model, starts, tolerances and threads; its g_min, g_max, q, seeds,
    // partition and parameters are set for each fit from the fields here.
    FitRequest request;
    // Every model family asked for (at least one); request holds the first's
    // model fields, and each family's fits take request with its own.
    std::vector<Family> families;
    bool choose_degenerate = false;  // BIC and ICL may choose a degenerate fit
    bool assignments_npy = false;    // assignments.npy instead of assignments.csv
    std::string start_file;  // partition or parameters
    SeedChoice seed;
    std::string out_dir = ".";
    bool quiet = false;
    int replications = 0;  // bootstrap only
    // fit only: a Dask scheduler's address, or local:N, to fit DATA (a zarr
    // store or an .npy stack) on that cluster by torva.dask_fit.
    std::string scheduler;
};

struct ScoreOptions {
    std::string model_file;
    std::string data_file;
    HeaderMode header = HeaderMode::detect;
    TableLayout layout;
    std::string out_dir = ".";
    bool quiet = false;
};

enum class CommandKind { dialogue, fit, bootstrap, score, help };

struct Command {
    CommandKind kind = CommandKind::dialogue;
    FitOptions fit;       // fit, bootstrap
    ScoreOptions score;   // score
    std::string help;     // help: the text to print on standard output
};

// Parses argv (argv[0] the program). No arguments: the dialogue. Throws
// CliError (status 2) with one line naming the option and what was expected.
Command parse_command_line(int argc, const char* const* argv);

}  // namespace torva::cli
