#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
#   1. the g++ build (warnings are errors), which the tests run from;
#   2. ctest, which also runs the layering check over src/ (src/LAYERING) and, as tests of their
#      own that take turns with the others, the lock analysis (clang's -Wthread-safety over every
#      translation unit of that build, compile-only: tools/threadsafety); beside it, the fuzz
#      targets' build;
#   3. short fuzz runs of the readers that face outside input (fuzz/run.sh, a clang build of its own;
#      one target per core at a time).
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

# The tests' npm folder (tools/npm: the three CLIs, the MCP conformance suite, playwright) is only
# ctest's. Fresh from the registry it is most of a cold install, spent waiting on the network, so
# it installs beside the g++ build.
bash scripts/install-deps.sh --no-test-npm
mkdir -p build
(
  start=$(date +%s)
  status=0
  bash scripts/npm-folder.sh "$here/tools/npm" >build/npm-tests.log 2>&1 || status=$?
  echo "tools/npm took $(($(date +%s) - start)) s" >>build/npm-tests.log
  exit "$status"
) &
npm_pid=$!
# A failed build ends the run only once that install has: it leaves no npm ci behind, writing
# into the folder.
trap '[ -z "$npm_pid" ] || wait "$npm_pid" 2>/dev/null || true' EXIT
phase install

# -Og: the tests need optimised code, not the last few per cent of it; -O2 doubles the time g++
# spends on the template-heavy units (the bindings, the JSON records), and -Og compiles about an
# eighth faster than -O1. No debug information: nothing in this run reads it (a failing test
# reports through its assertions), and the line tables cost about a sixth of each unit's compile
# and a third of each link. A build for debugging takes the default flags instead.
# g++ collects its own garbage from a heap of a few hundred MB on: a twentieth to a tenth of the
# large test batches' time. No collection below 1 GB costs the largest unit 1.5 GB instead of 1.3.
flags="-Og -g0 -DNDEBUG --param=ggc-min-heapsize=1048576 --param=ggc-min-expand=200"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON -DTW_UNITY=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
cmake --build build
phase "g++ build"
npm_status=0
wait "$npm_pid" || npm_status=$?
npm_pid=
if [ "$npm_status" -ne 0 ]; then
  cat build/npm-tests.log
  echo "test.sh: tools/npm could not be installed" >&2
  exit "$npm_status"
fi
phases+=("$(printf '  beside it, %s' "$(tail -n 1 build/npm-tests.log)")")

# The fuzz targets' clang build needs nothing from ctest: it runs beside it, one compile at a time
# (ccache keeps it short once warm), so that it is done before the tests are even on two busy
# cores. The fuzz runs themselves come after ctest, on cores of their own: they run for a fixed
# time. (The lock analysis is among ctest's tests: tools/threadsafety/CMakeLists.txt.)
#
# Where the kernel shares the CPU between sessions first (autogroups), a session that a test
# starts (a browser under Playwright, a CLI or Service in a session of its own) shares it with the
# whole run's session. On the 6.18 kernel we measured on, a session whose threads keep waking,
# as ctest's page tests do, beside busy compiles, leaves a new session no CPU at all until the load
# falls: a headless Chromium took 98 s to start instead of 2.5 on two busy cores. So the run's
# sessions stand back (a nice of 5 for the session as a whole), and what the tests start comes
# first. No further: the run's own children (a Service's shell, in the test's session) still need
# their share beside a busy browser, and at 10 one missed its second to end on SIGTERM. Without
# autogroups the write fails and nothing changes.
yield_to_sessions='echo 5 >/proc/self/autogroup 2>/dev/null || true'
side_start=$(date +%s)
(
  set +e
  clangxx="$(command -v clang++ || true)"
  if [ -n "$clangxx" ] && [ ! -f build/fuzz/CMakeCache.txt ]; then
    # The same configuration as fuzz/run.sh's, which then finds the targets built.
    generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    cmake -S fuzz -B build/fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null 2>&1
  fi
  # A session of its own, so that what is left of it when ctest ends can be stopped as a whole.
  if [ -f build/fuzz/CMakeCache.txt ]; then
    exec setsid -w bash -c "$yield_to_sessions"'; exec nice -n 5 "$@"' fuzz-build \
      cmake --build build/fuzz -j1 >build/fuzz-build.log 2>&1
  fi
) &
side_pid=$!

# The page and real-CLI tests take one processor and one window each (cmake/tw_pch.cmake): one
# window per two cores. One test more than there are cores: a test that waits part of its time
# (on a page, a CLI, a child's exit) leaves a core idle that the extra one takes (on two cores,
# ctest took 567 s against 598 with one test a core; the windows stay one per two cores).
windows=$((jobs / 2 > 0 ? jobs / 2 : 1))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"windows": [{"id": "0", "slots": %d}]}]}\n' \
  "$windows" >"$here/build/ctest-resources.ci.json"
# ctest in a session of its own (above). A job started with & ignores SIGINT, so an interrupt of
# this script ends ctest and its tests with SIGTERM.
setsid bash -c "$yield_to_sessions"'
  ctest --test-dir build --output-on-failure -j "$1" --timeout 300 --resource-spec-file "$2" 2>&1 |
    tee build/ctest.log
  exit "${PIPESTATUS[0]}"' ctest "$((jobs + 1))" "$here/build/ctest-resources.ci.json" &
ctest_pid=$!
trap 'kill -TERM -- -"$ctest_pid" 2>/dev/null || true' INT TERM
while :; do
  ctest_status=0
  wait "$ctest_pid" || ctest_status=$?
  # A wait that the trap cut short: ctest has the signal and ends on its own.
  kill -0 "$ctest_pid" 2>/dev/null || break
done
trap - INT TERM
phase ctest

# One compile at a time suits the cores ctest leaves idle; what is left once ctest has ended
# gets every core instead (ninja stops cleanly on SIGTERM and the next build resumes it).
if kill -0 "$side_pid" 2>/dev/null; then kill -TERM -- -"$side_pid" 2>/dev/null || true; fi
wait "$side_pid" || true
if [ -f build/fuzz/CMakeCache.txt ]; then cmake --build build/fuzz -j"$jobs" >>build/fuzz-build.log 2>&1 || true; fi
echo $(($(date +%s) - side_start)) >build/side.seconds
phase "fuzz build, the part after ctest"
phases+=("$(printf '  fuzz build ended %d s after ctest began' "$(cat build/side.seconds 2>/dev/null || echo 0)")")
# The lock analysis's shares, as ctest timed them (they ran among the tests).
phases+=("$(grep -E 'threadsafety_' build/ctest.log | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /  /; s/ +\.+ */ /' | tr -s ' ' || true)")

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
