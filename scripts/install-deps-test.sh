#!/usr/bin/env bash
# The package sets of install-deps.sh, as the script itself lists them: the run set holds what
# the application calls at run time, the full set holds all of the run set and what the tests
# call, and only the bench set holds the benchmarks' peers (a web server whose package starts
# one on port 80, a load generator).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run_set="$(bash "$here/install-deps.sh" --run --list)"
full_set="$(bash "$here/install-deps.sh" --list)"
bench_set="$(bash "$here/install-deps.sh" --bench --list)"
status=0
for pkg in unzip libarchive-tools; do
  if ! grep -qx "$pkg" <<<"$full_set"; then
    echo "FAIL: the tests' set lacks $pkg" >&2
    status=1
  fi
done
for pkg in nginx-light wrk; do
  if grep -qx "$pkg" <<<"$full_set"; then
    echo "FAIL: $pkg, which only the benchmarks use, is in the tests' set" >&2
    status=1
  fi
  if ! grep -qx "$pkg" <<<"$bench_set"; then
    echo "FAIL: the --bench set lacks $pkg" >&2
    status=1
  fi
done
while read -r pkg; do
  if ! grep -qx "$pkg" <<<"$bench_set"; then
    echo "FAIL: $pkg is in the tests' set but not in the --bench one" >&2
    status=1
  fi
done <<<"$full_set"
for pkg in curl xdg-utils; do
  if ! grep -qx "$pkg" <<<"$run_set"; then
    echo "FAIL: the --run set lacks $pkg" >&2
    status=1
  fi
done
while read -r pkg; do
  if ! grep -qx "$pkg" <<<"$full_set"; then
    echo "FAIL: $pkg is in the --run set but not in the full one" >&2
    status=1
  fi
done <<<"$run_set"
if bash "$here/install-deps.sh" --no-such-option >/dev/null 2>&1; then
  echo "FAIL: an unknown option was accepted" >&2
  status=1
fi
exit "$status"
