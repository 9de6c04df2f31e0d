#!/bin/sh
# R CMD check of the R package's tarball in STAGE_DIR, run in WORK_DIR:
#   sh tests/r/check.sh STAGE_DIR WORK_DIR
# Passes when the check ends without an error or a warning; its notes are
# shown (docs/r.md explains them). The manual is not built (no LaTeX).
set -eu
stage=$1
work=$2
tarball=$(ls "$stage"/torva_*.tar.gz | tail -n 1)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
status=0
R CMD check --no-manual "$tarball" > check.log 2>&1 || status=$?
cat check.log
if [ "$status" -ne 0 ]; then
  echo "R CMD check ended with status $status"
  exit 1
fi
if grep -q "^Status:.*\(ERROR\|WARNING\)" check.log || ! grep -q "^Status:" check.log; then
  echo "R CMD check found errors or warnings"
  exit 1
fi
