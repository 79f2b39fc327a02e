#!/usr/bin/env bash
# JSON strings of real text: makes the inputs (bench/json/corpus.py) and runs json_bench over
# them, English first, so that each script's rate is given against English's.
#   ninja -C build json_bench && bash bench/json/run.sh     # ROUNDS=5 BIN=... DIR=...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/json/json_bench}"
dir="${DIR:-/tmp/json-bench-corpus}"
[ -s "$dir/english" ] || python3 "$here/bench/json/corpus.py" "$dir"
"$bin" "${ROUNDS:-5}" "$dir"/english "$dir"/latin "$dir"/cyrillic "$dir"/greek "$dir"/cjk "$dir"/arabic \
  "$dir"/indic "$dir"/thai "$dir"/headers "$dir"/python "$dir"/man
