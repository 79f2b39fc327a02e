#!/usr/bin/env bash
# Builds the fuzz targets with clang into BUILD_DIR and runs each for SECONDS.
# Exit 77 (skipped) when clang or libFuzzer is missing, or 1 where CI=true (tools/testing/missing_tool.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run.sh BUILD_DIR [SECONDS]}"
seconds="${2:-5}"

clangxx="$(command -v clang++ || true)"
source "$(dirname "${BASH_SOURCE[0]}")/../tools/testing/missing_tool.sh"
if [ -z "$clangxx" ]; then
  missing_tool "clang++ not found: no fuzz runs"
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cc"
if ! "$clangxx" -fsanitize=fuzzer "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1; then
  missing_tool "libFuzzer is not available to $clangxx: no fuzz runs"
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"

# Each target runs for its fixed time on a core of its own: as many at once as there are cores
# (TW_FUZZ_JOBS overrides), their reports printed afterwards in a fixed order.
parallel="${TW_FUZZ_JOBS:-$(nproc)}"
targets=(json paths rootedfs eventlines transcript package image)
run_target() {
  local target="$1"
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  # The package reader allocates at most one entry's declared size (8 MiB, the manifest 4 MiB)
  # plus one byte at a time; a larger allocation means a declared size reached an allocation
  # unchecked.
  local limits=(-max_len=4096 -rss_limit_mb=2048)
  if [ "$target" = package ]; then limits=(-max_len=16384 -rss_limit_mb=512 -malloc_limit_mb=32); fi
  # Undefined behaviour in the transcript readers (a hand-edited time stamp past the clock's
  # range, say) stops that run.
  local ubsan="${UBSAN_OPTIONS:-}"
  if [ "$target" = transcript ]; then ubsan="halt_on_error=1${ubsan:+:$ubsan}"; fi
  local rc=0
  UBSAN_OPTIONS="$ubsan" "$build/${target}_fuzz" "$corpus" "$here/seeds/$target" -max_total_time="$seconds" \
    "${limits[@]}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/${target}-" 2>"$build/${target}.log" || rc=$?
  echo "$rc" >"$build/${target}.status"
}
for target in "${targets[@]}"; do
  rm -f "$build/${target}.status"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  echo "== ${target}_fuzz for ${seconds}s"
  if [ "$(cat "$build/${target}.status" 2>/dev/null || echo missing)" != 0 ]; then
    tail -n 60 "$build/${target}.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/${target}.log" || true
  fi
done
exit $status
