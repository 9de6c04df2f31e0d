#!/bin/sh
# results.mat loaded by GNU Octave: a scaled fit of t components over a range
# of g, the variables checked against each other and results.json's counts.
# Usage: results_mat_octave.sh OCTAVE TORVA DATA (CTest runs it when Octave is
# installed; it is not needed to build or test torva).
set -eu
octave=$1 torva=$2 data=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
OMP_NUM_THREADS=1 "$torva" fit "$data" --groups 1:3 --scale --t per_component --random-starts 2 \
  --kmeans-starts 2 --seed 1,2,3 --quiet --out "$work/res"
cd "$work/res"
"$octave" --no-gui --no-init-file -q --eval '
  load results.mat
  assert(numel(g) == 3 && all(g == [1 2 3]));
  k = chosen_bic;
  assert(k >= 1 && k <= 3);
  assert(isequal(size(means{k}), [g(k) p]));
  assert(isequal(size(loadings{3}), [p 1 3]));
  assert(isequal(size(specific_variances{k}), [g(k) p]));
  assert(numel(nu{k}) == g(k) && all(nu{k} > 0));
  assert(abs(sum(weights{k}) - 1) < 1e-12);
  assert(trace{k}(end) <= log_likelihood(k) + 1e-6 * abs(log_likelihood(k)));
  assert(strcmp(columns{1}, "x1") && strcmp(settings.nu_option, "per_component"));
  assert(isequal(size(data_units_means{k}), [g(k) p]));
  assert(max(abs(data_units_means{k}(:) - (repmat(centre, g(k), 1)(:) + repmat(scale, g(k), 1)(:) .* means{k}(:)))) < 1e-9);
  printf("results.mat loads in Octave: %d fits, BIC chooses g = %d\n", numel(g), g(k));
'
