/*
 * Turns a numeric status into one line of text through a single switch, with a fallback that
 * prints the number.
 */
#include "numeric/status.h"

namespace torva {

std::string status_text(int code) {
    // The cast is valid for any int because Status has int as its fixed underlying type. There is
    // no default, so an unlisted code such as 7 leaves the switch and becomes "status 7" below.
    // Code 1 can have only one case, so empty_matrix reads as the k-means message.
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

}  // namespace torva
