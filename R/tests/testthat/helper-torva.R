# Fixtures and checks shared by the tests.

iris4 <- iris[, 1:4]

# A quick search, so that a fit of the small fixtures takes a moment.
quick <- list(random = 3, kmeans = 3)

# The torva program of the build (TORVA_BINARY), or the test is skipped.
torva_binary <- function() {
    bin <- Sys.getenv("TORVA_BINARY")
    if (!nzchar(bin) || !file.exists(bin)) skip("the torva program is not built (TORVA_BINARY unset)")
    bin
}

# results.json and assignments.csv of `torva COMMAND` run on data (written as
# CSV with a header) with the options args; each of `files` (name = lines)
# is written beside it, and an argument "@name" stands for its path.
run_program <- function(command, data, args, files = list()) {
    skip_if_not_installed("jsonlite")
    bin <- torva_binary()
    dir <- tempfile("torva-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    csv <- file.path(dir, "data.csv")
    utils::write.csv(data, csv, row.names = FALSE)
    for (name in names(files)) {
        writeLines(as.character(files[[name]]), file.path(dir, name))
        args[args == paste0("@", name)] <- shQuote(file.path(dir, name))
    }
    out <- file.path(dir, "out")
    status <- system2(bin, c(command, shQuote(csv), args, "--out", shQuote(out), "--quiet"),
                      stdout = TRUE, stderr = TRUE)
    expect_null(attr(status, "status"))
    list(json = jsonlite::fromJSON(file.path(out, "results.json"), simplifyVector = FALSE),
         assignments = if (file.exists(file.path(out, "assignments.csv")))
             utils::read.csv(file.path(out, "assignments.csv")))
}

# A JSON number (null for a value that is not finite) as a double.
num <- function(v) if (is.null(v)) NA_real_ else as.double(v)

# The library's densities take pi in double precision (the dialogue's own
# reports keep its single-precision constant).
program_pi <- pi

# The log-likelihood and posteriors of x under the parameters of a fit,
# computed here from the loadings and specific variances alone: each
# component's covariance B B' + D, its Cholesky factor, the normal (or t)
# log-density, and the log of the mixture's sum.
independent_loglik <- function(x, pro, mean, loadings, D, nu = NULL) {
    G <- length(pro)
    d <- ncol(x)
    logf <- matrix(0, nrow(x), G)
    for (g in seq_len(G)) {
        B <- matrix(loadings[, , g], d)
        S <- B %*% t(B) + diag(D[, g], d)
        R <- chol(S)
        w <- backsolve(R, t(x) - mean[, g], transpose = TRUE)
        delta <- colSums(w^2)
        logdet <- 2 * sum(log(diag(R)))
        logf[, g] <- if (is.null(nu)) {
            -0.5 * (d * log(2 * program_pi) + logdet + delta)
        } else {
            lgamma((nu[g] + d) / 2) - lgamma(nu[g] / 2) - 0.5 * (d * log(nu[g] * program_pi) + logdet) -
                (nu[g] + d) / 2 * log1p(delta / nu[g])
        }
        logf[, g] <- logf[, g] + log(pro[g])
    }
    top <- apply(logf, 1, max)
    total <- top + log(rowSums(exp(logf - top)))
    list(loglik = sum(total), z = exp(logf - total))
}
