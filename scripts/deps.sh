#!/bin/sh
# Installs the Debian packages the build needs, when any is missing. As root
# it runs apt-get; otherwise it prints the line to run and stops.
#   sh scripts/deps.sh        the build and the tests (also the sanitizer build;
#                             python3-scipy reads results.mat back in a test),
#                             the Python package and its tests, the R package
#                             (R, Rcpp, roxygen2 for its Rd pages) and its tests;
#                             Dask and zarr for fits on a cluster
#   sh scripts/deps.sh fuzz   also clang and its runtime, for libFuzzer
#   sh scripts/deps.sh peers  also the programs bench/compare_peers.py compares
#                             with: scikit-learn on OpenBLAS, and R's mclust;
#                             Fashion-MNIST for bench/fashion_mnist.py
pkgs="cmake ninja-build g++ libgtest-dev libcminpack-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libmatio-dev python3-scipy zlib1g-dev"
pkgs="$pkgs python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pandas"
pkgs="$pkgs python3-sklearn python3-matplotlib python3-pytest"
pkgs="$pkgs r-base-dev r-cran-rcpp r-cran-testthat r-cran-roxygen2"
# The low-rank path (Eigen, Spectra, OpenBLAS) and fits on a Dask cluster.
pkgs="$pkgs libeigen3-dev libspectra-dev libopenblas-dev python3-dask python3-distributed python3-zarr"
if [ "${1:-}" = fuzz ]; then
  pkgs="$pkgs clang libclang-rt-14-dev libomp-dev"
fi
if [ "${1:-}" = peers ]; then
  pkgs="$pkgs python3-sklearn libopenblas0-pthread r-cran-mclust dataset-fashion-mnist"
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq $missing
else
  echo "Missing packages:$missing"
  echo "Install them with: sudo apt-get install -y$missing"
  exit 1
fi
