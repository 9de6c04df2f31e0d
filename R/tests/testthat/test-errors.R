# Inputs refused before any fit, each with one line naming the argument and
# what was expected; the engine's own refusals in the arguments' terms.

with_na <- iris4
with_na[3, 2] <- NA
with_inf <- as.matrix(iris4)
with_inf[5, 4] <- Inf

refusals <- list(
    list(quote(mfa(iris)), "data: column 5 (\"Species\") is a factor; expected numeric columns only"),
    list(quote(mfa(data.frame(a = 1:5, b = letters[1:5]))),
         "data: column 2 (\"b\") is of type character; expected numeric columns only"),
    list(quote(mfa(with_na)), "data: column \"Sepal.Width\" holds a missing value (NA) in row 3"),
    list(quote(mfa(with_inf)), "data: column \"Petal.Width\" holds an infinite value in row 5"),
    list(quote(mfa(list(1, 2))), "data: expected a numeric matrix or a data frame"),
    list(quote(mfa(iris4[1:5, ], G = 2:6)),
         "G: expected numbers of components of at most n = 5 (the observations), found 6"),
    list(quote(mfa(iris4, G = 0)), "G: expected whole numbers of at least 1, found 0"),
    list(quote(mfa(iris4, q = 1.5)), "q: expected whole numbers of at least 1, found 1.5"),
    list(quote(mfa(iris4, covariance = "diagonal")),
         "covariance: expected one of \"unrestricted\", \"equal\", found \"diagonal\""),
    list(quote(mfa(iris4, seed = -1)), "seed: expected NULL, one whole number of 0 or more"),
    list(quote(mfa(iris4, seed = "12x")), "seed: expected a whole number of 0 to 18446744073709551615"),
    list(quote(mfa(iris4, starts = list(randum = 3))), "starts: expected elements named random, kmeans"),
    list(quote(mfa(iris4, starts = list(subsample = 0))),
         "starts$subsample: expected a percentage above 0 and at most 100"),
    list(quote(mfa(iris4, threads = -1)), "threads: expected 0 (the engine's choice) or more, got -1"),
    # refused by the engine, its field names replaced by the arguments
    list(quote(mfa(iris4, G = 1:3, distribution = "t", nu = c(5, 6))),
         "nu: expected 1 value or one per component of the largest g (3), got 2"),
    list(quote(mfa(iris4, G = 3, q = 1, starts = rep(1:2, 75))), "starts$partition: group 3 has no members"),
    list(quote(mfa(iris4, G = 2, seed = c(1, 2, 99999))), "seed: seed 3 must lie in 0 to"),
    list(quote(mfa_bootstrap(iris4[1:3, ], G = 3)), "G: expected at most n - 1 = 2 components"),
    list(quote(mfa_bootstrap(iris4, G = 1, nboot = -1)), "nboot: expected 0 or more, got -1")
)

test_that("bad inputs are refused with a message naming the argument", {
    for (r in refusals) {
        err <- tryCatch(eval(r[[1]]), error = identity)
        expect_s3_class(err, "error")
        expect_true(startsWith(conditionMessage(err), r[[2]]),
                    info = paste(deparse(r[[1]]), "gave:", conditionMessage(err)))
        expect_false(grepl("\n", conditionMessage(err)))
        expect_null(conditionCall(err))
    }
})

test_that("methods refuse new data and arguments they cannot use", {
    fit <- mfa(iris4, G = 2, q = 1, seed = 1, starts = quick, threads = 1)
    expect_error(predict(fit, iris4[, 1:3]),
                 "newdata: expected the model's 4 columns (Sepal.Length, Sepal.Width, Petal.Length, Petal.Width), found 3 columns",
                 fixed = TRUE)
    expect_error(predict(fit, with_na), "newdata: column \"Sepal.Width\" holds a missing value (NA) in row 3",
                 fixed = TRUE)
    expect_error(plot(fit, what = "pairs"), "what: expected some of \"BIC\"", fixed = TRUE)
    expect_error(plot(fit, what = "classification", dimens = 7),
                 "dimens: expected variables (numbers of 1 to 4, or names) of the data", fixed = TRUE)
    expect_error(simulate(fit, seed = 1.5), "seed: expected NULL or one whole number of 0 or more", fixed = TRUE)
})
