#' Mixtures of factor analyzers
#'
#' Fits mixtures of normal or t factor analyzers (each component's covariance
#' matrix is \eqn{B B' + D}, with \eqn{q} factors) for every number of
#' components in \code{G} and every number of factors in \code{q}, and keeps
#' the model of smallest BIC. The engine is the one of the \code{torva}
#' program: the same data, settings and seed give the numbers of
#' \code{torva fit}.
#'
#' For each \code{q}, a run of consecutive values of \code{G} is fitted as one
#' range: each G's start search also tries the model the previous G left, as
#' \code{torva fit --groups 1:3} does. An argument left \code{NULL} takes the
#' engine's default (see \code{\link{mfa_defaults}}).
#'
#' @param data a numeric matrix or a data frame of numeric columns
#'   (observations in rows); no missing values.
#' @param G numbers of components to fit.
#' @param q numbers of factors to fit.
#' @param covariance \code{"unrestricted"} (one \eqn{B B' + D} per component)
#'   or \code{"equal"} (one for all components).
#' @param common_d one \eqn{D} for all components (always so with equal
#'   matrices).
#' @param distribution \code{"normal"} or \code{"t"} components.
#' @param nu starting (with \code{nu_option = "fixed"}: fixed) degrees of
#'   freedom of t components: one value, or one per component of
#'   \code{max(G)}. \code{NULL}: the engine's default (\code{mfa_defaults()}).
#' @param nu_option how the degrees of freedom of t components are found:
#'   \code{"per_component"}, \code{"common"}, \code{"fixed"} or
#'   \code{"moments"} (per component, from moment estimates).
#' @param starts the start search: a list with any of \code{random} (random
#'   starts), \code{kmeans} (k-means starts; each exactly as many as given,
#'   or when not given the library's default, 10, grown to \code{2 G} for
#'   \code{G} components), \code{subsample} (percentage of
#'   the data each random start draws from), \code{loadings} (\code{"eigen"}
#'   or \code{"random"}), \code{tol} and \code{max_iter} (of each short fit of
#'   the search); or an integer vector of \eqn{n} labels in \code{1:G} to start
#'   from that partition (one \code{G} only).
#' @param seed \code{NULL} keeps the generator's own state (runs repeat
#'   exactly); one whole number (a number, or its digits as a string) is made
#'   into the generator's three seeds as \code{torva fit --seed N} makes them;
#'   three integers are the seeds themselves.
#' @param scale standardise every column (divisor \eqn{n - 1}) before fitting;
#'   the parameters are then on the standardised scale.
#' @param tol a fit stops when the log-likelihood changes by less than this
#'   relative amount over 10 iterations. \code{NULL}: the engine's default, as
#'   \code{torva fit} has it; a value given is used as it is.
#' @param max_iter iteration limit of the final fit of each model.
#'   \code{NULL}: the engine's default.
#' @param acceleration \code{"squarem"}: each final fit extrapolated every
#'   two iterations, kept where the log-likelihood does not fall
#'   (\code{max_iter} then counts passes over the data); \code{"none"}: the
#'   plain iteration.
#' @param threads threads of the engine; \code{0} is the engine's choice
#'   (\env{OMP_NUM_THREADS}, else every processor), also for \code{NULL}, as
#'   on the command line. The results are the same for any number.
#' @return An object of class \code{"torva"}: \code{classification} (1 to G),
#'   \code{z} (posterior probabilities, n x G), \code{uncertainty} (1 - the
#'   largest posterior), \code{parameters} (\code{pro}, \code{mean} d x G,
#'   \code{loadings} d x q x G, \code{D} d x G, \code{sigma} = \eqn{B B' + D},
#'   d x d x G, \code{nu}, and \code{centre}, \code{scale} of a scaled fit),
#'   \code{loglik}, \code{df} (free parameters), \code{bic}, \code{aic},
#'   \code{icl}, \code{n}, \code{d}, \code{G}, \code{q}, \code{BIC} (a data
#'   frame of every fit: G, q, loglik, npar, BIC, AIC, ICL, iterations,
#'   converged, status, status_text, skipped, flags, degenerate; a
#'   degenerate fit is never chosen, and a range of q stops at q = d - 1,
#'   from which every covariance is B B' + D), \code{status}, \code{iterations}, \code{converged},
#'   \code{trace}, \code{tweights} (t components), \code{data}, \code{settings}
#'   and \code{call}. BIC is \eqn{-2 \log L + k \log n}, so smaller is better,
#'   as for \code{\link[stats]{BIC}}.
#' @seealso \code{\link{predict.torva}}, \code{\link{plot.torva}},
#'   \code{\link{mfa_bootstrap}}
#' @examples
#' fit <- mfa(iris[, 1:4], G = 1:3, q = 1, seed = 1,
#'            starts = list(random = 3, kmeans = 3), threads = 1)
#' fit
#' table(fit$classification, iris$Species)
#' @export
mfa <- function(data, G = 1:3, q = 1:2, covariance = c("unrestricted", "equal"), common_d = FALSE,
                distribution = c("normal", "t"), nu = NULL,
                nu_option = c("per_component", "common", "fixed", "moments"), starts = list(),
                seed = NULL, scale = FALSE, tol = NULL, max_iter = NULL, threads = NULL,
                acceleration = c("squarem", "none")) {
    call <- match.call()
    x <- data_matrix(data, "data")
    n <- nrow(x)
    G <- whole_numbers(G, "G", lowest = 1)
    q <- whole_numbers(q, "q", lowest = 1)
    if (max(G) > n)
        stop(sprintf("G: expected numbers of components of at most n = %d (the observations), found %d",
                     n, max(G)), call. = FALSE)
    spec <- settings_spec(n, G, covariance = covariance, common_d = common_d, distribution = distribution,
                          nu = nu, nu_option = nu_option, starts = starts, seed = seed, scale = scale,
                          tol = tol, max_iter = max_iter, threads = threads, acceleration = acceleration)

    # From q = p - 1 every covariance is B B' + D: larger q can neither raise
    # the likelihood nor change the count, so a range stops there.
    full_q <- .torva_full_factors(ncol(x))
    if (length(q) > 1L && any(q > full_q)) {
        kept <- q[q <= full_q]
        if (length(kept) == 0L) kept <- min(q)
        warning(sprintf("q = %s not fitted: with %d variables, q = %d already spans every covariance matrix",
                        paste(setdiff(q, kept), collapse = ", "), ncol(x), full_q), call. = FALSE)
        q <- kept
    }
    rows <- list()
    best <- NULL
    for (qq in q) {
        for (run in consecutive_runs(G)) {
            spec$g_min <- run[1]
            spec$g_max <- run[2]
            spec$q <- qq
            fits <- engine(.torva_fit(x, colnames(x), spec))
            for (f in fits) {
                rows[[length(rows) + 1L]] <- f[c("G", "q", "loglik", "npar", "bic", "aic", "icl",
                                                 "iterations", "converged", "status", "status_text",
                                                 "skipped", "flags", "degenerate")]
                if (choosable(f) && (is.null(best) || f$bic < best$bic)) best <- f
            }
        }
    }
    table <- do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE))
    names(table) <- c("G", "q", "loglik", "npar", "BIC", "AIC", "ICL", "iterations", "converged",
                      "status", "status_text", "skipped", "flags", "degenerate")
    if (is.null(best))
        stop("mfa: no fit gave a usable model (each was skipped, no start being accepted, or ended ",
             "early); try fewer components, more starts or other settings", call. = FALSE)
    object_of(best, table, x, spec, call)
}

#' The engine's default settings
#'
#' The values \code{\link{mfa}} and \code{\link{mfa_bootstrap}} use for the
#' arguments left \code{NULL} and the elements of \code{starts} not given:
#' those of the library's fit request, the usual answers of the program.
#'
#' @return A list: \code{nu}, \code{nu_option}, \code{random}, \code{kmeans}
#'   (\code{NULL}: the library's default count, 10, grown to \code{2 G}),
#'   \code{subsample}, \code{loadings}, \code{tol}, \code{max_iter},
#'   \code{search_tol}, \code{search_max_iter}, \code{threads}.
#' @examples
#' str(mfa_defaults())
#' @export
mfa_defaults <- function() .torva_defaults()

# ---- the object ------------------------------------------------------------------

# Whether a fit may be chosen: it ran to the end (not skipped, no positive
# status), has posteriors and a finite BIC and is not degenerate (its
# likelihood fell, a component too small, more parameters than
# observations), as the command line chooses.
choosable <- function(f) {
    !f$skipped && f$status <= 0 && !is.null(f$z) && is.finite(f$bic) && !isTRUE(f$degenerate)
}

# The "torva" object of the engine's fit f, with the table of every fit.
object_of <- function(f, table, x, spec, call) {
    m <- f$model
    vars <- colnames(x)
    comp <- seq_len(f$G)
    m <- name_model(m, vars)
    z <- f$z
    colnames(z) <- comp
    rownames(z) <- rownames(x)
    classification <- max.col(z, ties.method = "first")
    names(classification) <- rownames(x)
    structure(list(
        call = call, data = x, n = nrow(x), d = ncol(x), G = f$G, q = f$q,
        covariance = m$covariance, common_d = m$common_d, distribution = m$distribution,
        nu_option = m$nu_option,
        classification = classification, z = z, uncertainty = 1 - apply(z, 1, max),
        parameters = m[c("pro", "mean", "loadings", "D", "sigma", "nu", "centre", "scale")],
        loglik = f$loglik, df = f$npar, bic = f$bic, aic = f$aic, icl = f$icl, BIC = table,
        status = f$status, status_text = f$status_text, iterations = f$iterations,
        converged = f$converged, trace = f$trace, tweights = f$tweights,
        settings = spec), class = "torva")
}

# The model list with dimnames: variables and components.
name_model <- function(m, vars) {
    comp <- seq_len(m$G)
    names(m$pro) <- comp
    dimnames(m$mean) <- list(vars, comp)
    dimnames(m$D) <- list(vars, comp)
    dimnames(m$loadings) <- list(vars, paste0("F", seq_len(m$q)), comp)
    dimnames(m$sigma) <- list(vars, vars, comp)
    if (!is.null(m$nu)) names(m$nu) <- comp
    if (!is.null(m$centre)) {
        names(m$centre) <- vars
        names(m$scale) <- vars
    }
    m
}

# The model list of a "torva" object, as the engine reads it.
model_of <- function(object) {
    p <- object$parameters
    list(G = object$G, d = object$d, q = object$q, covariance = object$covariance,
         common_d = object$common_d, distribution = object$distribution, nu_option = object$nu_option,
         pro = unname(p$pro), mean = unname(p$mean), loadings = unname(p$loadings), D = unname(p$D),
         nu = unname(p$nu), centre = unname(p$centre), scale = unname(p$scale))
}

# A call of the engine; its refusals become errors of the R function (no
# call of the internal function shown).
engine <- function(expr) {
    tryCatch(expr, error = function(e) stop(conditionMessage(e), call. = FALSE))
}

# ---- checks of the arguments -------------------------------------------------------

# data as a numeric matrix with column names; a non-numeric column, a
# missing or infinite value is refused naming the column (and the row).
data_matrix <- function(data, what) {
    if (is.data.frame(data)) {
        for (j in seq_along(data)) {
            v <- data[[j]]
            if (!is.numeric(v) || is.factor(v)) {
                kind <- if (is.factor(v)) "a factor" else sprintf("of type %s", class(v)[1])
                stop(sprintf("%s: column %d (\"%s\") is %s; expected numeric columns only",
                             what, j, names(data)[j], kind), call. = FALSE)
            }
        }
        x <- as.matrix(data)
        storage.mode(x) <- "double"
    } else if (is.matrix(data) || is.vector(data)) {
        if (!is.numeric(data))
            stop(sprintf("%s: expected a numeric matrix or a data frame of numeric columns, found a %s %s",
                         what, typeof(data), if (is.matrix(data)) "matrix" else "vector"), call. = FALSE)
        x <- if (is.matrix(data)) data else matrix(data, ncol = 1)
        storage.mode(x) <- "double"
    } else {
        stop(sprintf("%s: expected a numeric matrix or a data frame, found an object of class %s",
                     what, class(data)[1]), call. = FALSE)
    }
    if (nrow(x) < 1 || ncol(x) < 1)
        stop(sprintf("%s: expected at least one observation and one variable, found %d x %d",
                     what, nrow(x), ncol(x)), call. = FALSE)
    if (is.null(colnames(x))) colnames(x) <- paste0("V", seq_len(ncol(x)))
    bad <- which(!is.finite(x), arr.ind = TRUE)
    if (nrow(bad)) {
        first <- bad[order(bad[, 1], bad[, 2])[1], ]
        v <- x[first[1], first[2]]
        kind <- if (is.na(v)) "a missing value (NA)" else "an infinite value"
        stop(sprintf("%s: column \"%s\" holds %s in row %d; expected finite numbers",
                     what, colnames(x)[first[2]], kind, first[1]), call. = FALSE)
    }
    x
}

# Distinct whole numbers of at least `lowest`, sorted.
whole_numbers <- function(v, what, lowest) {
    if (!is.numeric(v) || !length(v) || anyNA(v) || any(v != round(v)) || any(v < lowest) ||
        any(v > .Machine$integer.max))
        stop(sprintf("%s: expected whole numbers of at least %d, found %s", what, lowest,
                     shown(v)), call. = FALSE)
    sort(unique(as.integer(v)))
}

# One whole number (of at least `lowest` when given: the package's own
# counts), or NULL (the engine's default). The bounds of the engine's
# settings are the library's rules, which it checks itself.
whole_number <- function(v, what, lowest = NULL) {
    if (is.null(v)) return(NULL)
    low <- if (is.null(lowest)) -.Machine$integer.max else lowest
    if (!is.numeric(v) || length(v) != 1 || is.na(v) || v != round(v) || v < low ||
        v > .Machine$integer.max)
        stop(sprintf("%s: expected one whole number%s, found %s", what,
                     if (is.null(lowest)) "" else sprintf(" of at least %d", lowest), shown(v)),
             call. = FALSE)
    as.integer(v)
}

# One number (NaN and infinities included: the library says which values
# its settings take), or NULL.
real_number <- function(v, what) {
    if (is.null(v)) return(NULL)
    if (!is.numeric(v) || length(v) != 1)
        stop(sprintf("%s: expected one number, found %s", what, shown(v)), call. = FALSE)
    as.double(v)
}

real_numbers <- function(v, what) {
    if (is.null(v)) return(NULL)
    if (!is.numeric(v))
        stop(sprintf("%s: expected numbers, found %s", what, shown(v)), call. = FALSE)
    as.double(v)
}

flag <- function(v, what) {
    if (!is.logical(v) || length(v) != 1 || is.na(v))
        stop(sprintf("%s: expected TRUE or FALSE, found %s", what, shown(v)), call. = FALSE)
    v
}

# The first of `allowed` for the default vector, else v when it is one of them.
one_of <- function(v, what, allowed) {
    if (identical(v, allowed)) return(allowed[1])
    if (!is.character(v) || length(v) != 1 || !(v %in% allowed))
        stop(sprintf("%s: expected one of %s, found %s", what,
                     paste0("\"", allowed, "\"", collapse = ", "), shown(v)), call. = FALSE)
    v
}

# A value as it would be typed, for messages.
shown <- function(v) {
    if (is.null(v)) return("NULL")
    text <- paste(deparse(v, width.cutoff = 60L), collapse = " ")
    if (nchar(text) > 60) paste0(substr(text, 1, 57), "...") else text
}

# The generator's three seeds of mfa()'s seed argument.
seeds_of <- function(seed) {
    if (is.null(seed)) return(c(0L, 0L, 0L))
    if (is.character(seed) && length(seed) == 1 && !is.na(seed)) return(engine(.torva_seeds_from(seed)))
    if (is.numeric(seed) && length(seed) == 1 && is.finite(seed) && seed == round(seed) && seed >= 0 &&
        seed <= 2^53)
        return(.torva_seeds_from(format(seed, scientific = FALSE)))
    if (is.numeric(seed) && length(seed) == 3 && all(is.finite(seed)) && all(seed == round(seed)) &&
        all(abs(seed) <= .Machine$integer.max))
        return(as.integer(seed))
    stop(sprintf(paste("seed: expected NULL, one whole number of 0 or more (or its digits as a string)",
                       "or three integer seeds, found %s"), shown(seed)), call. = FALSE)
}

# The start search's part of the request: a list of search settings, or a
# partition of the n observations for one G.
start_spec <- function(starts, n, G) {
    if (is.numeric(starts) && !is.list(starts)) {
        if (length(G) != 1)
            stop(sprintf("starts: a partition starts one G only, but G holds %d values", length(G)),
                 call. = FALSE)
        if (length(starts) != n || anyNA(starts) || any(starts != round(starts)))
            stop(sprintf("starts: expected a partition of %d whole-number labels in 1 to %d", n, G),
                 call. = FALSE)
        return(list(partition = as.integer(starts)))
    }
    if (!is.list(starts))
        stop(sprintf("starts: expected a list of search settings or a vector of labels, found %s",
                     shown(starts)), call. = FALSE)
    known <- c("random", "kmeans", "subsample", "loadings", "tol", "max_iter")
    unknown <- setdiff(names(starts), known)
    if (length(starts) && (is.null(names(starts)) || any(names(starts) == "") || length(unknown)))
        stop(sprintf("starts: expected elements named %s, found %s", paste(known, collapse = ", "),
                     shown(names(starts))), call. = FALSE)
    loadings <- starts$loadings
    if (!is.null(loadings)) loadings <- one_of(loadings, "starts$loadings", c("eigen", "random"))
    list(random = whole_number(starts$random, "starts$random"),
         kmeans = whole_number(starts$kmeans, "starts$kmeans"),
         subsample = real_number(starts$subsample, "starts$subsample"),
         loadings = loadings,
         search_tol = real_number(starts$tol, "starts$tol"),
         search_max_iter = whole_number(starts$max_iter, "starts$max_iter"))
}

# Sorted distinct whole numbers as runs of consecutive values c(first, last).
consecutive_runs <- function(v) {
    breaks <- c(0L, which(diff(v) != 1L), length(v))
    lapply(seq_len(length(breaks) - 1L), function(i) c(v[breaks[i] + 1L], v[breaks[i + 1L]]))
}
