# The fitted numbers against computations made here from the returned
# parameters alone.

test_that("the log-likelihood and posteriors of an iris fit agree with B B' + D and chol", {
    fit <- mfa(iris4, G = 3, q = 1:2, seed = 2, starts = quick, threads = 2)
    p <- fit$parameters
    ref <- independent_loglik(as.matrix(iris4), p$pro, p$mean, p$loadings, p$D)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
    expect_equal(unname(fit$z), ref$z, tolerance = 1e-8)
    expect_identical(unname(fit$classification), max.col(ref$z, ties.method = "first"))
    expect_equal(unname(fit$uncertainty), 1 - apply(ref$z, 1, max), tolerance = 1e-8)
    expect_equal(sum(p$pro), 1, tolerance = 1e-12)
    # sigma is B B' + D of each component
    for (g in 1:3) expect_equal(p$sigma[, , g], p$loadings[, , g] %*% t(p$loadings[, , g]) + diag(p$D[, g]),
                                ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("a t fit's log-likelihood agrees with the multivariate t density", {
    fit <- mfa(iris4, G = 2, q = 1, distribution = "t", seed = 4, starts = quick, threads = 2)
    p <- fit$parameters
    ref <- independent_loglik(as.matrix(iris4), p$pro, p$mean, p$loadings, p$D, nu = p$nu)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
    expect_equal(unname(fit$z), ref$z, tolerance = 1e-8)
})

test_that("the table's criteria follow from each fit's log-likelihood and its free parameters", {
    fit <- mfa(iris4, G = 1:3, q = 1:2, seed = 1, starts = quick, threads = 2)
    t <- fit$BIC
    n <- nrow(iris4)
    d <- 4
    # proportions, means, and per component loadings (less the rotation) and
    # D, but never more than the full covariance's d (d + 1) / 2
    k <- (t$G - 1) + t$G * d + t$G * pmin(d * t$q - t$q * (t$q - 1) / 2 + d, d * (d + 1) / 2)
    expect_identical(t$npar, k)
    expect_equal(t$BIC, -2 * t$loglik + k * log(n), tolerance = 1e-12)
    expect_equal(t$AIC, -2 * t$loglik + 2 * k, tolerance = 1e-12)
    expect_true(all(t$ICL >= t$BIC - 1e-9))
    expect_identical(fit$bic, min(t$BIC))
    expect_equal(BIC(fit), fit$bic, tolerance = 1e-12)
    expect_equal(AIC(fit), fit$aic, tolerance = 1e-12)
    expect_identical(attr(logLik(fit), "df"), fit$df)
    expect_identical(nobs(fit), n)

    equal <- mfa(iris4, G = 2, q = 1, covariance = "equal", seed = 1, starts = quick, threads = 2)
    expect_identical(equal$df, (2 - 1) + 2 * d + d + d)  # one B and one D for both
})

test_that("a range of q stops at the full covariance and its fits carry their flags", {
    expect_warning(fit <- mfa(iris4, G = 2, q = 1:4, seed = 1, starts = quick, threads = 2),
                   "q = 3, 4 not fitted: with 4 variables, q = 2 already counts as the full covariance")
    expect_identical(fit$BIC$q, 1:2)
    expect_true(grepl("not_identified", fit$BIC$flags[2]))
    expect_false(grepl("not_identified", fit$BIC$flags[1]))
    expect_false(any(fit$BIC$degenerate))
})
