#' torva: mixtures of factor analyzers
#'
#' Model-based clustering with mixtures of normal or t factor analyzers
#' (covariance \eqn{B B' + D} per component), fitted by the engine of the
#' \code{torva} program: \code{\link{mfa}} fits a grid of components and
#' factors and keeps the model BIC chooses; \code{predict}, \code{summary},
#' \code{plot}, \code{logLik} and \code{simulate} work on its result;
#' \code{\link{mfa_bootstrap}} tests G against G + 1 components.
#'
#' A long fit can be interrupted (Ctrl-C or Esc): the engine stops after its
#' current iteration or start and the call ends with R's interrupt.
#'
#' @keywords internal
#' @useDynLib torva, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats logLik nobs predict simulate
"_PACKAGE"
