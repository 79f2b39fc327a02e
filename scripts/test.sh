#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
#   1. the g++ build (warnings are errors), which the tests run from;
#   2. the lock analysis: clang's -Wthread-safety over every translation unit of that build,
#      compile-only (tools/threadsafety/check.sh);
#   3. ctest, which also runs the layering check over src/ (src/LAYERING);
#   4. short fuzz runs of the readers that face outside input (fuzz/run.sh, a clang build of its own).
# Each step's time is printed at the end (docs/performance.md, "CI time").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
phases=()
phase_start=$(date +%s)
phase() {
  local now
  now=$(date +%s)
  phases+=("$(printf '%-16s %5d s' "$1" $((now - phase_start)))")
  echo "test.sh: $1 took $((now - phase_start)) s"
  phase_start=$now
}

bash scripts/install-deps.sh
phase install

# -Og: the tests need optimised code, not the last few per cent of it; -O2 doubles the time g++
# spends on the template-heavy units (the bindings, the JSON records), and -Og compiles about an
# eighth faster than -O1. No debug information: nothing in this run reads it (a failing test
# reports through its assertions), and the line tables cost about a sixth of each unit's compile
# and a third of each link. A build for debugging takes the default flags instead.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON -DTW_UNITY=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g0 -DNDEBUG" >/dev/null
cmake --build build
phase "g++ build"

bash tools/threadsafety/check.sh build "$jobs"
phase "lock analysis"

set +e
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 2>&1 | tee build/ctest.log
ctest_status=${PIPESTATUS[0]}
set -e
phase ctest

fuzz_status=0
bash fuzz/run.sh build/fuzz 5 || fuzz_status=$?
[ "$fuzz_status" -eq 77 ] && fuzz_status=0  # clang or libFuzzer missing: skipped
phase fuzz

echo
echo "test.sh: time per step on $jobs cores"
printf '  %s\n' "${phases[@]}"
# ctest's summary again, last, as the run's closing lines.
grep -E '^[0-9]+% tests passed|^Total Test time' build/ctest.log || true
[ "$ctest_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
