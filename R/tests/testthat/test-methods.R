# print, summary, simulate and the grid of G and q.

test_that("print and summary show the chosen model, the table of fits and the classes", {
    fit <- mfa(iris4, G = 2:3, q = 1, seed = 1, starts = quick, threads = 2)
    shown <- capture.output(print(fit))
    expect_match(shown[2], sprintf("G = %d components, q = 1 factor", fit$G), fixed = TRUE)
    expect_length(grep("[BIC]", shown, fixed = TRUE), 1)
    expect_length(grep("converged", shown), 2)

    s <- summary(fit, parameters = TRUE)
    expect_identical(as.vector(s$classification), as.vector(table(fit$classification)))
    text <- capture.output(print(s))
    at <- grep("Clustering table:", text, fixed = TRUE)
    expect_identical(scan(text = text[at + 2], quiet = TRUE), as.numeric(table(fit$classification)))
    expect_true(any(grepl("Specific variances (D):", text, fixed = TRUE)))
})

test_that("separate runs of G are fitted as separate ranges", {
    both <- mfa(iris4, G = c(1, 3), q = 1, seed = 6, starts = quick, threads = 2)
    three <- mfa(iris4, G = 3, q = 1, seed = 6, starts = quick, threads = 2)
    expect_identical(both$BIC$G, c(1L, 3L))
    expect_identical(both$BIC[2, ], three$BIC[1, ], ignore_attr = TRUE)
})

test_that("simulate() draws from the fitted model in the data's units", {
    fit <- mfa(iris4, G = 2, q = 1, scale = TRUE, seed = 1, starts = quick, threads = 2)
    x <- simulate(fit, seed = 11, n = 20000)
    expect_identical(dim(x), c(20000L, 4L))
    expect_identical(colnames(x), colnames(iris4))
    expect_identical(x, simulate(fit, seed = 11, n = 20000))
    p <- fit$parameters
    classes <- attr(x, "classification")
    expect_equal(as.vector(table(classes)) / 20000, unname(p$pro), tolerance = 0.05)
    for (g in 1:2) {
        rows <- x[classes == g, , drop = FALSE]
        se <- sqrt(diag(p$sigma[, , g])) * p$scale / sqrt(nrow(rows))
        expect_true(all(abs(colMeans(rows) - (p$centre + p$scale * p$mean[, g])) < 5 * se))
    }
    set.seed(3)
    a <- simulate(fit, nsim = 2, n = 10)
    set.seed(3)
    expect_identical(simulate(fit, nsim = 2, n = 10), a)
    expect_false(identical(a[[1]], a[[2]]))
})
