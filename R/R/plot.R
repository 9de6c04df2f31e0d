# The figures of a fitted "torva" object, in base graphics.

# Colours of the components, recycled beyond eight.
component_colours <- function(G) {
    rep_len(c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d",
              "#666666"), G)
}

# Means (d x G) and covariance matrices (d x d x G) in the data's units: a
# scaled fit's parameters lie on the standardised scale.
data_units <- function(object) {
    p <- object$parameters
    mean <- p$mean
    sigma <- p$sigma
    if (!is.null(p$scale)) {
        mean <- p$centre + p$scale * mean
        for (i in seq_len(object$G)) sigma[, , i] <- sigma[, , i] * outer(p$scale, p$scale)
    }
    list(mean = mean, sigma = sigma)
}

# The points of the ellipse of a 2 x 2 covariance matrix S about centre m at
# Mahalanobis radius r.
ellipse_points <- function(m, S, r, k = 120) {
    e <- eigen(S, symmetric = TRUE)
    a <- seq(0, 2 * pi, length.out = k)
    u <- rbind(cos(a), sin(a)) * r
    t(m + e$vectors %*% (sqrt(pmax(e$values, 0)) * u))
}

# A pairs layout of the variables `dimens` of x: panel(j, i) draws variable
# j across and variable i up in a frame already set to their ranges; the
# diagonal names the variables.
pairs_grid <- function(x, dimens, panel, main) {
    k <- length(dimens)
    op <- graphics::par(mfrow = c(k, k), mar = rep(0.3, 4), oma = c(3.5, 3.5, 3.5, 3.5))
    on.exit(graphics::par(op))
    for (a in seq_len(k)) {
        for (b in seq_len(k)) {
            i <- dimens[a]
            j <- dimens[b]
            if (i == j) {
                graphics::plot.new()
                graphics::text(0.5, 0.5, colnames(x)[i], cex = 1.2)
                graphics::box()
                next
            }
            graphics::plot(range(x[, j]), range(x[, i]), type = "n", axes = FALSE, xlab = "", ylab = "")
            graphics::box()
            if (a == k) graphics::axis(1)
            if (b == 1) graphics::axis(2)
            if (a == 1 && b == k) graphics::axis(4)
            if (a == 1 && b == 1 + (k > 1)) graphics::axis(3)
            panel(j, i)
        }
    }
    graphics::mtext(main, side = 3, outer = TRUE, line = 1.5, font = 2)
}

# The variables to draw: dimens checked, or all of them.
dimensions <- function(object, dimens) {
    if (is.null(dimens)) return(seq_len(object$d))
    if (is.character(dimens)) dimens <- match(dimens, colnames(object$data))
    if (!is.numeric(dimens) || !length(dimens) || anyNA(dimens) || any(dimens < 1) ||
        any(dimens > object$d) || any(dimens != round(dimens)))
        stop(sprintf("dimens: expected variables (numbers of 1 to %d, or names) of the data",
                     object$d), call. = FALSE)
    unique(as.integer(dimens))
}

# Density of the bivariate (or univariate) margin `v` of component i at the
# rows of y: normal, or t with the component's degrees of freedom.
margin_density <- function(y, m, S, nu) {
    k <- length(m)
    R <- chol(S)
    w <- backsolve(R, t(y) - m, transpose = TRUE)
    delta <- colSums(w^2)
    logdet <- 2 * sum(log(diag(R)))
    if (is.null(nu)) return(exp(-0.5 * (k * log(2 * pi) + logdet + delta)))
    exp(lgamma((nu + k) / 2) - lgamma(nu / 2) - 0.5 * (k * log(nu * pi) + logdet) -
        (nu + k) / 2 * log1p(delta / nu))
}

#' Plot a mixture of factor analyzers
#'
#' Base-graphics figures of a fitted model: the BIC of every fit against
#' G (one line per q), the data in pairs of variables coloured by class with
#' the components' ellipses, the same with the points' size growing with
#' their uncertainty, and the contours of the fitted density of each pair.
#'
#' @param x an object of class \code{"torva"}.
#' @param what one or more of \code{"BIC"}, \code{"classification"},
#'   \code{"uncertainty"}, \code{"density"}; all four by default.
#' @param dimens the variables to draw (numbers or names); all by default.
#' @param ... passed to the plotting of the BIC lines.
#' @return \code{x}, invisibly.
#' @details The ellipses are those of the component's covariance matrix
#'   \eqn{B B' + D} restricted to the pair, at the radius that holds 95\% of a
#'   normal component. A scaled fit is drawn in the data's own units.
#' @examples
#' fit <- mfa(iris[, 1:4], G = 2:3, q = 1, seed = 1,
#'            starts = list(random = 3, kmeans = 3), threads = 1)
#' plot(fit, what = "BIC")
#' plot(fit, what = "classification", dimens = 1:3)
#' @export
plot.torva <- function(x, what = c("BIC", "classification", "uncertainty", "density"), dimens = NULL,
                       ...) {
    allowed <- c("BIC", "classification", "uncertainty", "density")
    if (!is.character(what) || !length(what) || !all(what %in% allowed))
        stop(sprintf("what: expected some of %s, found %s", paste0("\"", allowed, "\"", collapse = ", "),
                     shown(what)), call. = FALSE)
    v <- dimensions(x, dimens)
    if (length(what) > 1 && grDevices::dev.interactive()) {
        old <- grDevices::devAskNewPage(TRUE)
        on.exit(grDevices::devAskNewPage(old))
    }
    for (w in what) {
        switch(w,
               BIC = plot_bic(x, ...),
               classification = plot_classes(x, v, size = FALSE),
               uncertainty = plot_classes(x, v, size = TRUE),
               density = plot_density(x, v))
    }
    invisible(x)
}

plot_bic <- function(object, ...) {
    t <- object$BIC
    qs <- sort(unique(t$q))
    Gs <- sort(unique(t$G))
    # BIC of each G (rows) and q (columns); NA where a fit was skipped.
    y <- vapply(qs, function(q) t$BIC[t$q == q][match(Gs, t$G[t$q == q])], numeric(length(Gs)))
    y <- matrix(y, nrow = length(Gs))
    colours <- component_colours(length(qs))
    graphics::matplot(Gs, y, type = "b", pch = 15 + seq_along(qs) %% 5, lty = 1, col = colours,
                      xlab = "number of components G", ylab = "BIC (smaller is better)",
                      main = "BIC of every fit", xaxt = "n", ...)
    graphics::axis(1, at = Gs)
    graphics::points(object$G, object$bic, cex = 2.2, lwd = 2)
    graphics::legend("topright", legend = paste("q =", qs), col = colours, lty = 1,
                     pch = 15 + seq_along(qs) %% 5, bty = "n")
}

plot_classes <- function(object, v, size) {
    x <- object$data
    G <- object$G
    col <- component_colours(G)[object$classification]
    u <- object$uncertainty
    cex <- if (size) 0.3 + 2.2 * u / max(max(u), 1e-12) else 0.7
    pars <- data_units(object)
    r <- sqrt(stats::qchisq(0.95, 2))
    main <- if (size) "Uncertainty (point size) and components" else "Classification and components"
    if (length(v) == 1) {
        graphics::plot(seq_len(nrow(x)), x[, v], col = col, cex = cex, pch = 19,
                       xlab = "observation", ylab = colnames(x)[v], main = main)
        return(invisible())
    }
    pairs_grid(x, v, function(j, i) {
        graphics::points(x[, j], x[, i], col = col, cex = cex, pch = if (size) 19 else 1)
        for (g in seq_len(G)) {
            e <- ellipse_points(pars$mean[c(j, i), g], pars$sigma[c(j, i), c(j, i), g], r)
            graphics::lines(e, col = component_colours(G)[g], lwd = 1.5)
            graphics::points(pars$mean[j, g], pars$mean[i, g], pch = 3, cex = 1.2, lwd = 2)
        }
    }, main)
}

plot_density <- function(object, v) {
    x <- object$data
    G <- object$G
    pars <- data_units(object)
    p <- object$parameters
    nu <- function(g) if (is.null(p$nu)) NULL else p$nu[g]
    mixture <- function(y, idx) {
        dens <- 0
        for (g in seq_len(G))
            dens <- dens + p$pro[g] * margin_density(y, pars$mean[idx, g],
                                                     pars$sigma[idx, idx, g, drop = FALSE][, , 1], nu(g))
        dens
    }
    if (length(v) == 1) {
        grid <- seq(min(x[, v]), max(x[, v]), length.out = 200)
        graphics::plot(grid, mixture(matrix(grid), v), type = "l", xlab = colnames(x)[v],
                       ylab = "density", main = "Fitted density")
        graphics::rug(x[, v])
        return(invisible())
    }
    pairs_grid(x, v, function(j, i) {
        gx <- seq(min(x[, j]), max(x[, j]), length.out = 60)
        gy <- seq(min(x[, i]), max(x[, i]), length.out = 60)
        y <- as.matrix(expand.grid(gx, gy))
        z <- matrix(mixture(y, c(j, i)), length(gx))
        graphics::points(x[, j], x[, i], col = "grey60", cex = 0.4)
        graphics::contour(gx, gy, z, add = TRUE, drawlabels = FALSE, nlevels = 10, col = "#2c5d8a")
    }, "Fitted density of each pair of variables")
}
