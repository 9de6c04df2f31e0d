# predict() on new data: by column names or in order, scaled fits included.

test_that("predict() on new observations gives the posteriors of the fitted parameters", {
    fit <- mfa(iris4, G = 3, q = 1, seed = 1, starts = quick, threads = 2)
    set.seed(7)
    new <- iris4[sample(150, 20), ] + matrix(rnorm(80, sd = 0.2), 20)
    pr <- predict(fit, new)
    p <- fit$parameters
    ref <- independent_loglik(as.matrix(new), p$pro, p$mean, p$loadings, p$D)
    expect_equal(unname(pr$z), ref$z, tolerance = 1e-8)
    expect_identical(unname(pr$classification), max.col(ref$z, ties.method = "first"))
    expect_identical(rownames(pr$z), rownames(new))

    # columns taken by name from a frame with others (Species) and shuffled
    shuffled <- cbind(Species = iris$Species, iris4[, 4:1] + 0)[rownames(new), ]
    shuffled[, 2:5] <- new[, 4:1]
    expect_identical(predict(fit, shuffled), pr)
    # an unnamed matrix is taken in order
    expect_identical(unname(predict(fit, unname(as.matrix(new)))$z), unname(pr$z))
    # the fit's posteriors are its final E-step's, predict's formed afresh
    expect_equal(unname(predict(fit)$z), unname(fit$z), tolerance = 1e-10)
})

test_that("a scaled fit predicts on the data's own units", {
    fit <- mfa(iris4, G = 2, q = 1, scale = TRUE, seed = 1, starts = quick, threads = 2)
    expect_equal(unname(predict(fit, iris4)$z), unname(fit$z), tolerance = 1e-12)
    p <- fit$parameters
    standard <- scale(as.matrix(iris4), center = p$centre, scale = p$scale)
    ref <- independent_loglik(standard, p$pro, p$mean, p$loadings, p$D)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
})
