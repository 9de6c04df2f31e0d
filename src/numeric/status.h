// The program's status codes of a fit, a start or a run step, with a one-line
// meaning each. 0 is success, a negative code a warning (the fit goes on), a
// positive code the end of what was being done. A step that fails returns its
// code and which of the program's messages belongs to the failure; the
// report layer writes the lines (report/fit_lines.h), the step writes none.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torva {

enum class Status : int {
    ok = 0,
    kmeans_failed = 1,         // k-means: an empty cluster or a variable without positive variance
    empty_matrix = 1,          // numeric routines: a matrix of order below 1 (kmeans_failed's code; never reported)
    not_positive_definite = 2, // a covariance matrix is not positive definite or has determinant 0
    no_finite_loglik = 3,      // a starting covariance matrix, or the first log-likelihood, is not finite
    singular = 5,              // a matrix cannot be inverted, or a specific variance is 0 or less
    empty_component = 22,      // a component received no posterior weight
    generator_failed = 40,     // the generator's start-up self-test failed
    last_finite_iteration = -3,  // a later log-likelihood was not finite: the fit ends with the iteration before
    kmeans_not_converged = -41,  // k-means stopped after 500 passes
    nu_capped = -53,           // a degree of freedom was capped at 300
    zero_density = -111,       // an observation has zero density under every component
};

// One-line meaning of a status code ("" for 0; the number for an unknown code).
std::string status_text(int code);

// The message of a failed step.
enum class Failure {
    none,
    matrix_inversion,   // a covariance matrix could not be inverted (with its code)
    sigma_inverse,      // Sigma = B B' + D could not be inverted (or D has a value <= 0)
    sigma_determinant,  // the determinant of Sigma could not be formed
    loadings_inverse,   // the q x q matrix of the new loadings could not be inverted
    empty_component,    // a component received no posterior weight
    generator_self_test,  // the generator failed its start-up self-test (40)
    generator_unavailable,  // random numbers were asked for after a failed self-test
};

struct StepFailure {
    Failure what = Failure::none;
    int code = 0;       // the status code
    int component = 0;  // 1-based, for empty_component
};

// What a note says: its own text, or one of the program's notes, whose line
// the report layer forms from the note's values (report/fit_lines.h).
enum class NoteKind {
    text,
    loadings_method,     // values {1 random loadings, 0 eigen-based}
    eigen_heading,       // values {component, 1-based}
    eigenvalues,         // values: the eigenvalues
    nullity,             // values {nullity of a q x q matrix}
    kmeans_pass_limit,   // values {passes}
    nu_estimate,         // values {nu}
    nu_fallback,         // values {component, 1-based; the nu started from}
    nu_closing,          // no values: the line after the estimates
};

// A line a step has to report, written by its caller's report layer (to the
// report first when it goes to both).
struct Note {
    bool console = false;
    bool report = false;
    std::string text;
    bool error = false;  // standard error (written after the report and the console)
    NoteKind kind = NoteKind::text;
    std::vector<double> values{};
};

// A note of the program's of that kind and values, to the places given.
inline Note value_note(NoteKind kind, std::vector<double> values, bool console, bool report, bool error = false) {
    return Note{console, report, std::string(), error, kind, std::move(values)};
}

// What a step hands back beside its values: its notes, in the order they
// arose, and the failure that ended it.
struct StepOutcome {
    std::vector<Note> notes;
    StepFailure failure;
};

}  // namespace torva
