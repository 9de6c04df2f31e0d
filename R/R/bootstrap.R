#' Bootstrap test of G against G + 1 components
#'
#' The parametric bootstrap of \eqn{-2 \log \Lambda = 2 (\log L_{G+1} - \log
#' L_G)}: G and G + 1 components are fitted to the data (automatic starts),
#' and the pair of fits is repeated on \code{nboot} samples drawn from the
#' fitted G-component model. The p-value is (1 + the number of replicates at
#' least the statistic) / (1 + nboot), as \code{torva bootstrap} gives it.
#'
#' @param data a numeric matrix or a data frame of numeric columns.
#' @param G the number of components tested against G + 1.
#' @param nboot bootstrap samples.
#' @param q the number of factors of both models.
#' @param ... the other settings of \code{\link{mfa}}: \code{covariance},
#'   \code{common_d}, \code{distribution}, \code{nu}, \code{nu_option},
#'   \code{starts} (a list of search settings), \code{seed}, \code{scale},
#'   \code{tol}, \code{max_iter}, \code{threads}.
#' @return An object of class \code{"mfa_bootstrap"}: \code{G}, \code{q},
#'   \code{statistic}, \code{replicates} (NA for a sample whose pair of fits
#'   gave no value), \code{p_value}, \code{nboot}, and \code{loglik} of the
#'   two fits to the data.
#' @examples
#' b <- mfa_bootstrap(iris[, 1:4], G = 1, nboot = 9, seed = 1,
#'                    starts = list(random = 2, kmeans = 2), threads = 1)
#' b
#' plot(b)
#' @export
mfa_bootstrap <- function(data, G, nboot = 99, q = 1, ...) {
    x <- data_matrix(data, "data")
    G <- whole_number(G, "G", 1)
    if (is.null(G)) stop("G: expected one whole number of at least 1, found NULL", call. = FALSE)
    if (G + 1 > nrow(x))
        stop(sprintf("G: expected at most n - 1 = %d components (G + 1 are fitted to the %d observations), found %d",
                     nrow(x) - 1, nrow(x), G), call. = FALSE)
    nboot <- whole_number(nboot, "nboot")
    if (is.null(nboot)) stop("nboot: expected one whole number, found NULL", call. = FALSE)
    q <- whole_number(q, "q", 1)
    if (is.null(q)) stop("q: expected one whole number of at least 1, found NULL", call. = FALSE)
    spec <- settings_spec(nrow(x), G, ...)
    if (!is.null(spec$partition))
        stop("starts: the bootstrap takes a list of search settings, not a partition", call. = FALSE)
    spec$g_min <- G
    spec$g_max <- G
    spec$q <- q
    r <- engine(.torva_bootstrap(x, colnames(x), spec, nboot))
    reps <- r$replicates
    reps[is.nan(reps)] <- NA
    structure(list(G = G, q = q, statistic = if (is.nan(r$statistic)) NA_real_ else r$statistic,
                   replicates = reps, p_value = r$p_value, nboot = nboot,
                   loglik = c(r$fit_g$loglik, r$fit_g1$loglik), call = match.call()),
              class = "mfa_bootstrap")
}

# The request of mfa()'s settings other than data, G and q.
settings_spec <- function(n, G, covariance = c("unrestricted", "equal"), common_d = FALSE,
                          distribution = c("normal", "t"), nu = NULL,
                          nu_option = c("per_component", "common", "fixed", "moments"), starts = list(),
                          seed = NULL, scale = FALSE, tol = NULL, max_iter = NULL, threads = NULL,
                          acceleration = c("squarem", "none")) {
    c(list(acceleration = one_of(acceleration, "acceleration", c("squarem", "none")),
           covariance = one_of(covariance, "covariance", c("unrestricted", "equal")),
           common_d = flag(common_d, "common_d"),
           distribution = one_of(distribution, "distribution", c("normal", "t")),
           nu_option = one_of(nu_option, "nu_option", c("per_component", "common", "fixed", "moments")),
           nu = real_numbers(nu, "nu"), seeds = seeds_of(seed), scale = flag(scale, "scale"),
           tol = real_number(tol, "tol"), max_iter = whole_number(max_iter, "max_iter"),
           threads = whole_number(threads, "threads")),
      start_spec(starts, n, G))
}

#' @rdname mfa_bootstrap
#' @param x an object of class \code{"mfa_bootstrap"}.
#' @export
print.mfa_bootstrap <- function(x, ...) {
    cat(sprintf("Bootstrap of -2 log Lambda, G = %d against %d components (q = %d)\n", x$G, x$G + 1, x$q))
    cat(sprintf("  statistic %.4f, p-value %.4g over %d replicates", x$statistic, x$p_value, x$nboot))
    missing <- sum(is.na(x$replicates))
    if (missing) cat(sprintf(" (%d without a value)", missing))
    cat("\n")
    invisible(x)
}

#' @rdname mfa_bootstrap
#' @param main,xlab titles of the histogram.
#' @export
plot.mfa_bootstrap <- function(x, main = NULL, xlab = "-2 log Lambda", ...) {
    reps <- x$replicates[is.finite(x$replicates)]
    if (is.null(main))
        main <- sprintf("Bootstrap of G = %d against %d: p-value %.3g", x$G, x$G + 1, x$p_value)
    lim <- range(pretty(range(c(reps, x$statistic, 0), finite = TRUE)))
    if (length(reps)) {
        graphics::hist(reps, breaks = "Sturges", xlim = lim, main = main, xlab = xlab, col = "grey85",
                       border = "grey40", ...)
    } else {
        graphics::plot(lim, c(0, 1), type = "n", main = main, xlab = xlab, ylab = "Frequency", ...)
    }
    if (is.finite(x$statistic)) graphics::abline(v = x$statistic, col = "#d95f02", lwd = 2, lty = 2)
    graphics::legend("topleft", legend = "observed", col = "#d95f02", lwd = 2, lty = 2, bty = "n")
    invisible(x)
}
