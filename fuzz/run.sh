#!/usr/bin/env bash
# Builds the fuzz targets with clang into BUILD_DIR and runs each for SECONDS.
# Exit 77 (skipped) when clang or libFuzzer is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run.sh BUILD_DIR [SECONDS]}"
seconds="${2:-5}"

clangxx="$(command -v clang++ || true)"
if [ -z "$clangxx" ]; then
  echo "clang++ not found: skipping the fuzz runs"
  exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cc"
if ! "$clangxx" -fsanitize=fuzzer "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1; then
  echo "libFuzzer is not available to $clangxx: skipping the fuzz runs"
  exit 77
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"

status=0
for target in json paths rootedfs transcript image; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== ${target}_fuzz for ${seconds}s"
  if ! "$build/${target}_fuzz" "$corpus" "$here/seeds/$target" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/${target}-" 2>"$build/${target}.log"; then
    tail -n 60 "$build/${target}.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/${target}.log" || true
  fi
done
exit $status
