# Every figure draws into a PNG device without error.

draws <- function(f) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 700, height = 700)
    ok <- tryCatch({ f(); TRUE }, finally = grDevices::dev.off())
    expect_true(ok)
    expect_gt(file.size(file), 1000)
    unlink(file)
}

test_that("every figure of a fit draws", {
    fit <- mfa(iris4, G = 1:3, q = 1:2, seed = 1, starts = quick, threads = 2)
    for (what in c("BIC", "classification", "uncertainty", "density")) draws(function() plot(fit, what = what))
    draws(function() plot(fit))
    draws(function() plot(fit, what = c("classification", "density"), dimens = c("Petal.Length", "Sepal.Width")))
    t_scaled <- mfa(iris4, G = 2, q = 1, distribution = "t", scale = TRUE, seed = 1, starts = quick, threads = 2)
    draws(function() plot(t_scaled))
    one <- mfa(iris4[, 3, drop = FALSE], G = 2, q = 1, seed = 1, starts = quick, threads = 2)
    draws(function() plot(one))
    b <- mfa_bootstrap(iris4, G = 1, nboot = 3, seed = 1, starts = quick, threads = 2)
    draws(function() plot(b))
    expect_output(print(b), "-2 log Lambda, G = 1 against 2 components", fixed = TRUE)
})
