/*
 * Turns status codes, notes and step failures into the text a user sees. Steps hand back their
 * notes and failure as data, and the functions here choose the wording and the destination:
 * report, console or standard error. Nothing is kept between calls, so lines appear in the order
 * in which the caller passes them on.
 */
#include "numeric/status.h"

#include "textio/fixed_format.h"
#include "textio/units.h"

namespace torva {

std::string status_text(int code) {
    // The enum has int as its fixed underlying type, so any int can be cast to it. A value without
    // a case leaves the switch, and 7 becomes "status 7"; a new Status needs a case here to show
    // more than its number.
    switch (static_cast<Status>(code)) {
        case Status::ok: return "";
        case Status::kmeans_failed: return "k-means start failed: an empty cluster or a variable without positive variance";
        case Status::not_positive_definite: return "a covariance matrix is not positive definite (or its determinant is zero)";
        case Status::singular: return "a matrix could not be inverted, or a specific variance is zero or less";
        case Status::no_finite_loglik: return "a starting covariance matrix, or the log-likelihood of the starting values, is not a finite number";
        case Status::last_finite_iteration: return "a log-likelihood was not a finite number: the fit ends with the iteration before";
        case Status::empty_component: return "a component received no observations";
        case Status::generator_failed: return "the random number generator failed its self-test";
        case Status::kmeans_not_converged: return "k-means did not converge in 500 passes";
        case Status::nu_capped: return "a degree of freedom was capped at 300";
        case Status::zero_density: return "an observation has zero density under every component";
    }
    return "status " + std::to_string(code);
}

void write_notes(const std::vector<Note>& notes) {
    // The three flags are tested separately, so one note can go to several places and one with no
    // flag set is not written. The pass-limit note of kmeans sets only error and reaches standard
    // error alone.
    for (const Note& n : notes) {
        if (n.report) units::put(kReport, n.text);
        if (n.console) units::put(kConsole, n.text);
        if (n.error) units::put(kStderr, n.text);
    }
}

void write_failure(const StepFailure& f) {
    auto say = [](const char* text) { console(Record() << text); };
    // The member what alone picks the message; code is printed only for matrix_inversion and
    // component only for empty_component. There is no default, so a new Failure value without a
    // case would write nothing.
    switch (f.what) {
        case Failure::none:
            return;
        case Failure::matrix_inversion: {
            // A Fortran format: the slash starts a new line, 2X gives two blanks and I3 sets the
            // code right-justified in three places, so 5 appears as two blanks and a 5.
            constexpr const char* layout = "(/2X,'Terminal error in matrix inversion. Err. code=',I3)";
            put_fixed(kConsole, layout, {f.code});
            put_fixed(kReport, layout, {f.code});
            return;
        }
        case Failure::sigma_inverse:
            say("ERROR inverting Sigma New matrix in Mstep");
            return;
        case Failure::sigma_determinant:
            say("ERROR Calculating det of Sigma New");
            return;
        case Failure::loadings_inverse:
            say("ERROR inverting matrix to calculate B");
            return;
        case Failure::generator_self_test:
            for (const char* l : {"PROBLEM: The random number generator",
                                  "  does not seem to produce random numbers.",
                                  "  Applied statistics random number generator failed",
                                  "  to produce suitable random numbers as well. Modify",
                                  "  the file nmmrand to make this program",
                                  "  compatible with your inbuilt random number",
                                  "  generator or alternatively use another random",
                                  "  number generator.",
                                  "",
                                  " At present GALVERT will still function but you will",
                                  " be unable to use features that incorporate random",
                                  " numbers"}) {
                // These lines are built one by one because the list holds an entry without
                // characters, which is written as a Record that nothing was added to.
                Record line;
                if (*l != '\0') line << l;
                console(line);
            }
            return;
        case Failure::generator_unavailable:
            for (const char* l : {"ERROR: As previously described due to random number",
                                  "       generator problems features utilising",
                                  "       random numbers are unavailable"})
                say(l);
            return;
        case Failure::empty_component:
            // The number is printed as it stands, so the step must already have made it 1-based.
            // This message goes to the report and not to the console.
            report(Record() << "  Problem: No points allocated to compon." << f.component);
            report(Record() << "           during EM iteration ");
            return;
    }
}

}  // namespace torva
