library(testthat)
library(torva)

test_check("torva")
