# A user interrupt ends a long fit cleanly: R gets its interrupt condition,
# and the session goes on fitting.

test_that("an interrupt ends a long fit and leaves the session usable", {
    skip_if_not_installed("processx")
    skip_on_os("windows")
    script <- tempfile(fileext = ".R")
    writeLines(c(
        "library(torva)",
        "set.seed(1)",
        "x <- matrix(rnorm(20000 * 10), ncol = 10)",
        "cat('fitting\\n')",
        "r <- tryCatch(mfa(x, G = 6, q = 2, starts = list(random = 2000, kmeans = 0), threads = 1),",
        "              interrupt = function(e) 'interrupted')",
        "cat(if (identical(r, 'interrupted')) 'interrupted' else 'ran to the end', '\\n')",
        "fit <- mfa(iris[, 1:4], G = 2, q = 1, seed = 1, starts = list(random = 2, kmeans = 2), threads = 1)",
        "cat('then fitted', fit$G, '\\n')"), script)
    p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|", stderr = "|")
    on.exit(if (p$is_alive()) p$kill())
    out <- ""
    while (p$is_alive() && !grepl("fitting", out)) {
        p$poll_io(5000)
        out <- paste0(out, p$read_output())
    }
    Sys.sleep(1.5)
    p$interrupt()
    p$wait(60000)
    out <- paste0(out, p$read_all_output())
    expect_false(p$is_alive())
    expect_match(out, "interrupted")
    expect_match(out, "then fitted 2")
    expect_identical(p$get_exit_status(), 0L)
})
