# The methods of a fitted "torva" object: print, summary, predict, logLik,
# nobs and simulate. Everything numeric is the engine's; these only arrange.

# One line naming the model of object: G, q, the kind of components and
# covariance matrices.
model_line <- function(object) {
    d_text <- if (object$covariance == "equal") "equal covariance matrices"
              else if (object$common_d) "unrestricted loadings, one common D"
              else "unrestricted covariance matrices"
    nu_text <- if (object$distribution == "t") sprintf("t components (nu %s)", object$nu_option)
               else "normal components"
    sprintf("G = %d component%s, q = %d factor%s; %s, %s", object$G, if (object$G == 1) "" else "s",
            object$q, if (object$q == 1) "" else "s", nu_text, d_text)
}

# The table of fits as printed: numbers at four decimals, a status word, and
# the chosen row marked.
fits_table <- function(object) {
    t <- object$BIC
    status <- ifelse(t$status == 0, ifelse(t$converged, "converged", "iteration limit"),
                     paste(t$status, t$status_text))
    status[t$skipped] <- "skipped: no start was accepted"
    chosen <- t$G == object$G & t$q == object$q
    status[chosen] <- paste(status[chosen], "[BIC]")
    out <- data.frame(G = t$G, q = t$q, loglik = t$loglik, npar = t$npar, BIC = t$BIC, AIC = t$AIC,
                      ICL = t$ICL, status = status, stringsAsFactors = FALSE)
    for (k in c("loglik", "BIC", "AIC", "ICL")) out[[k]] <- formatC(out[[k]], format = "f", digits = 4)
    out
}

#' Print a mixture of factor analyzers
#'
#' Shows the model BIC chose and the table of every fit.
#'
#' @param x an object of class \code{"torva"}.
#' @param ... unused.
#' @return \code{x}, invisibly.
#' @export
print.torva <- function(x, ...) {
    cat("Mixture of factor analyzers (torva), chosen by BIC:\n")
    cat(" ", model_line(x), "\n")
    cat(sprintf("  n = %d, d = %d; log-likelihood %.4f, %g free parameters, BIC %.4f, ICL %.4f\n",
                x$n, x$d, x$loglik, x$df, x$bic, x$icl))
    cat("Fits (BIC = -2 log L + k log n, smaller is better):\n")
    print(fits_table(x), row.names = FALSE, right = TRUE)
    invisible(x)
}

#' Summary of a mixture of factor analyzers
#'
#' @param object an object of class \code{"torva"}.
#' @param parameters also print the mixing proportions, means, specific
#'   variances and degrees of freedom.
#' @param ... unused.
#' @return An object of class \code{"summary.torva"}: the model's
#'   \code{G}, \code{q}, \code{n}, \code{d}, \code{loglik}, \code{df},
#'   \code{bic}, \code{icl}, \code{pro}, \code{mean}, \code{D}, \code{nu} and
#'   \code{classification} (a table of the classes).
#' @examples
#' fit <- mfa(iris[, 1:4], G = 3, q = 1, seed = 1,
#'            starts = list(random = 3, kmeans = 3), threads = 1)
#' summary(fit, parameters = TRUE)
#' @export
summary.torva <- function(object, parameters = FALSE, ...) {
    p <- object$parameters
    structure(list(model = model_line(object), G = object$G, q = object$q, n = object$n,
                   d = object$d, loglik = object$loglik, df = object$df, bic = object$bic,
                   icl = object$icl, status = object$status, status_text = object$status_text,
                   iterations = object$iterations, converged = object$converged,
                   pro = p$pro, mean = p$mean, D = p$D, nu = p$nu, scaled = !is.null(p$scale),
                   classification = table(factor(object$classification, levels = seq_len(object$G)),
                                          dnn = NULL),
                   printParameters = flag(parameters, "parameters")),
              class = "summary.torva")
}

#' @rdname summary.torva
#' @param x an object of class \code{"summary.torva"}.
#' @param digits significant digits of the parameters.
#' @export
print.summary.torva <- function(x, digits = getOption("digits"), ...) {
    cat("Mixture of factor analyzers (torva)\n")
    cat(" ", x$model, "\n\n")
    cat(sprintf(" log-likelihood    n  d  df        BIC        ICL\n %14.4f %4d %2d %3g %10.4f %10.4f\n\n",
                x$loglik, x$n, x$d, x$df, x$bic, x$icl))
    state <- if (x$status != 0) sprintf("status %d: %s", x$status, x$status_text)
             else if (x$converged) "converged" else "stopped at the iteration limit"
    cat(sprintf("Final fit: %d iterations, %s\n\n", x$iterations, state))
    cat("Clustering table:\n")
    print(x$classification)
    if (x$printParameters) {
        if (x$scaled) cat("\n(parameters on the standardised scale)\n")
        cat("\nMixing proportions:\n")
        print(x$pro, digits = digits)
        cat("\nMeans:\n")
        print(x$mean, digits = digits)
        cat("\nSpecific variances (D):\n")
        print(x$D, digits = digits)
        if (!is.null(x$nu)) {
            cat("\nDegrees of freedom:\n")
            print(x$nu, digits = digits)
        }
    }
    invisible(x)
}

# newdata as the model's d columns: by name when it names them all, else
# its columns in order, which must be d.
newdata_matrix <- function(object, newdata) {
    vars <- colnames(object$data)
    if ((is.data.frame(newdata) || is.matrix(newdata)) && all(vars %in% colnames(newdata)))
        return(data_matrix(newdata[, vars, drop = FALSE], "newdata"))
    x <- data_matrix(newdata, "newdata")
    if (ncol(x) != object$d)
        stop(sprintf("newdata: expected the model's %d columns (%s), found %d columns", object$d,
                     paste(vars, collapse = ", "), ncol(x)), call. = FALSE)
    x
}

#' Classify new observations
#'
#' Posterior probabilities of the components and the class of largest
#' posterior of each new observation under the fitted model (the data's own
#' standardisation applied for a scaled fit).
#'
#' @param object an object of class \code{"torva"}.
#' @param newdata a numeric matrix or data frame: its columns are taken by
#'   the fitted data's names when it has them all, else in order. The data
#'   fitted when missing.
#' @param ... unused.
#' @return A list: \code{classification} (1 to G) and \code{z} (n x G).
#' @examples
#' fit <- mfa(iris[, 1:4], G = 3, q = 1, seed = 1,
#'            starts = list(random = 3, kmeans = 3), threads = 1)
#' predict(fit, iris[c(1, 51, 101), ])
#' @export
predict.torva <- function(object, newdata, ...) {
    x <- if (missing(newdata)) object$data else newdata_matrix(object, newdata)
    s <- engine(.torva_score(model_of(object), x))
    colnames(s$z) <- seq_len(object$G)
    rownames(s$z) <- rownames(x)
    names(s$classification) <- rownames(x)
    list(classification = s$classification, z = s$z)
}

#' Log-likelihood of a mixture of factor analyzers
#'
#' The log-likelihood of the fitted model with its free parameters as
#' \code{df}, so that \code{AIC()} and \code{BIC()} give the model's criteria.
#'
#' @param object an object of class \code{"torva"}.
#' @param ... unused.
#' @return An object of class \code{"logLik"}.
#' @export
logLik.torva <- function(object, ...) {
    structure(object$loglik, df = object$df, nobs = object$n, class = "logLik")
}

#' @rdname logLik.torva
#' @export
nobs.torva <- function(object, ...) object$n

#' Draw data from a fitted mixture of factor analyzers
#'
#' Observations drawn by the program's own simulation (component sizes from
#' the mixing proportions, then normal factors and errors), in the data's own
#' units.
#'
#' @param object an object of class \code{"torva"}.
#' @param nsim number of data sets.
#' @param seed \code{NULL} draws the generator's seeds from R's random
#'   numbers (so \code{set.seed} repeats them); one whole number gives data
#'   set \eqn{i} the seeds made from \code{seed + i - 1}.
#' @param n observations in each data set.
#' @param ... unused.
#' @return With \code{nsim = 1}, an n x d matrix with the components of its
#'   rows as the attribute \code{"classification"}; otherwise a list of
#'   \code{nsim} such matrices.
#' @examples
#' fit <- mfa(iris[, 1:4], G = 3, q = 1, seed = 1,
#'            starts = list(random = 3, kmeans = 3), threads = 1)
#' x <- simulate(fit, seed = 2, n = 50)
#' table(attr(x, "classification"))
#' @export
simulate.torva <- function(object, nsim = 1, seed = NULL, n = object$n, ...) {
    nsim <- whole_number(nsim, "nsim", 1)
    n <- whole_number(n, "n", 1)
    if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1 && is.finite(seed) &&
                             seed == round(seed) && seed >= 0))
        stop(sprintf("seed: expected NULL or one whole number of 0 or more, found %s", shown(seed)),
             call. = FALSE)
    model <- model_of(object)
    one <- function(i) {
        value <- if (is.null(seed)) floor(stats::runif(1) * 2^31) else seed + i - 1
        s <- engine(.torva_sample(model, n, seeds_of(value)))
        x <- s$x
        if (!is.null(model$scale)) x <- sweep(sweep(x, 2, model$scale, "*"), 2, model$centre, "+")
        colnames(x) <- colnames(object$data)
        attr(x, "classification") <- s$classification
        x
    }
    if (nsim == 1) one(1) else lapply(seq_len(nsim), one)
}
