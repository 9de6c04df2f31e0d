#!/bin/sh
# Rewrites the expected/ folder of end-to-end cases from the current binary:
#   tests/e2e/regen.sh CASE...     the named cases (folder names under tests/e2e/cases)
#   tests/e2e/regen.sh --all       every case
# The binary is $TORVA_BINARY, or build/torva under the project root.
# expected/ receives stdout, status, stderr (unless the case had opted out of
# comparing it by deleting expected/stderr and the run wrote nothing there),
# and every file the run created or changed.
# Review the result with git diff before committing it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cases="$root/tests/e2e/cases"
bin=${TORVA_BINARY:-$root/build/torva}
case "$bin" in /*) ;; *) bin="$(pwd)/$bin" ;; esac
[ -x "$bin" ] || { echo "regen.sh: no torva binary at $bin (build first, or set TORVA_BINARY)" >&2; exit 1; }
[ $# -gt 0 ] || { echo "usage: tests/e2e/regen.sh CASE... | --all" >&2; exit 1; }

if [ "$1" = "--all" ]; then
  set --
  for d in "$cases"/*/; do
    [ -f "$d/answers.txt" ] && set -- "$@" "$(basename "$d")"
  done
fi

for name in "$@"; do
  src="$cases/$name"
  [ -f "$src/answers.txt" ] || { echo "regen.sh: $src/answers.txt not found" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/torva_regen_$name.XXXXXX")
  for f in "$src"/* "$src"/.[!.]*; do
    [ -e "$f" ] || continue
    [ "$(basename "$f")" = expected ] && continue
    cp -R "$f" "$work/"
  done
  status=0
  (cd "$work" && "$bin" < answers.txt > .stdout 2> .stderr) || status=$?

  # A new case compares stderr; a case whose expected/stderr was removed keeps it off.
  keep_stderr=no
  if [ ! -d "$src/expected" ] || [ -f "$src/expected/stderr" ]; then keep_stderr=yes; fi
  rm -rf "$src/expected"
  mkdir -p "$src/expected"
  cp "$work/.stdout" "$src/expected/stdout"
  echo "$status" > "$src/expected/status"
  if [ -s "$work/.stderr" ] || [ $keep_stderr = yes ]; then
    cp "$work/.stderr" "$src/expected/stderr"
  fi
  for f in "$work"/*; do
    [ -f "$f" ] || continue
    b=$(basename "$f")
    if [ ! -e "$src/$b" ] || ! cmp -s "$f" "$src/$b"; then
      cp "$f" "$src/expected/$b"
    fi
  done
  rm -rf "$work"
  echo "regenerated $name (status $status)"
done
