# mfa() and mfa_bootstrap() give the numbers of `torva fit` and `torva
# bootstrap` on the same data, settings and seeds, to the last digit, on
# other thread counts than the program's.

`%||%` <- function(a, b) if (is.null(a)) b else a

cases <- list(
    default = list(r = list(G = 1:3, q = 1:2, seed = 5),
                   cli = c("--groups", "1:3", "--factors", "1:2", "--seed", "5")),
    equal_three_seeds = list(
        r = list(G = 2:3, q = 1, covariance = "equal", seed = c(11, 22, 33),
                 starts = list(random = 4, kmeans = 2, subsample = 80)),
        cli = c("--groups", "2:3", "--covariance", "equal", "--seed", "11,22,33", "--random-starts", "4",
                "--kmeans-starts", "2", "--subsample", "80")),
    t_common_scaled = list(
        r = list(G = 2, q = 1, distribution = "t", nu_option = "common", nu = 10, scale = TRUE,
                 seed = "123456789012345678", starts = quick),
        cli = c("--groups", "2", "--t", "common", "--nu", "10", "--scale", "--seed", "123456789012345678",
                "--random-starts", "3", "--kmeans-starts", "3")),
    common_d_limits = list(
        r = list(G = 3, q = 2, common_d = TRUE, tol = 1e-6, max_iter = 40, seed = 9, starts = quick),
        cli = c("--groups", "3", "--factors", "2", "--common-d", "--tol", "1e-6", "--max-iter", "40",
                "--seed", "9", "--random-starts", "3", "--kmeans-starts", "3")),
    partition = list(
        r = list(G = 3, q = 1, starts = as.integer(iris$Species)),
        cli = c("--groups", "3", "--start", "partition", "@labels.txt"),
        files = list(labels.txt = as.integer(iris$Species)))
)

for (name in names(cases)) {
    test_that(paste("mfa() equals torva fit:", name), {
        case <- cases[[name]]
        program <- run_program("fit", iris4, c(case$cli, "--threads", "1"), files = case$files %||% list())
        fit <- do.call(mfa, c(list(iris4, threads = 3), case$r))
        fits <- program$json$fits

        # Every fit's row of the table.
        field <- function(key) vapply(fits, function(f) num(f[[key]]), 0)
        expect_identical(fit$BIC$G, vapply(fits, function(f) as.integer(f$g), 0L))
        expect_identical(fit$BIC$q, vapply(fits, function(f) as.integer(f$q), 0L))
        expect_identical(fit$BIC$loglik, field("log_likelihood"))
        expect_identical(fit$BIC$npar, field("free_parameters"))
        expect_identical(fit$BIC$BIC, field("bic"))
        expect_identical(fit$BIC$AIC, field("aic"))
        expect_identical(fit$BIC$ICL, field("icl"))
        expect_identical(as.double(fit$BIC$iterations), field("iterations"))
        expect_identical(as.double(fit$BIC$status), field("status"))

        # The chosen model, its parameters and posteriors.
        chosen <- fits[[program$json$chosen$bic$fit + 1]]
        expect_identical(c(fit$G, fit$q), c(chosen$g, chosen$q))
        p <- fit$parameters
        expect_identical(unname(p$pro), unlist(chosen$weights))
        expect_identical(as.vector(p$mean), unlist(chosen$means))
        expect_identical(as.vector(aperm(p$loadings, c(2, 1, 3))), unlist(chosen$loadings))
        expect_identical(as.vector(p$D), unlist(chosen$specific_variances))
        expect_identical(unname(p$nu), unlist(chosen$nu))
        expect_identical(unname(p$centre), unlist(program$json$data$centre))
        expect_identical(unname(p$scale), unlist(program$json$data$scale))
        a <- program$assignments
        expect_identical(unname(fit$z), unname(as.matrix(a[paste0("posterior_", seq_len(fit$G))])))
        expect_identical(unname(fit$classification), a$class)
    })
}

test_that("mfa_bootstrap() equals torva bootstrap", {
    program <- run_program("bootstrap", iris4, c("--groups", "1", "--replications", "4", "--seed", "3",
                                                 "--random-starts", "3", "--kmeans-starts", "3",
                                                 "--threads", "1"))
    b <- mfa_bootstrap(iris4, G = 1, nboot = 4, seed = 3, starts = quick, threads = 2)
    json <- program$json$bootstrap
    expect_identical(b$statistic, num(json$statistic))
    expect_identical(b$replicates, vapply(json$replicates, num, 0))
    expect_identical(b$p_value, num(json$p_value))
    expect_identical(b$loglik, vapply(program$json$fits, function(f) num(f$log_likelihood), 0))
})
