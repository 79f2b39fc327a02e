#!/usr/bin/env bash
# User-space instructions per tool call (bench/mcp/call.lua's tools/call) against mcp_bench,
# counted by callgrind: a measure that the machine's load does not move, for comparing two
# builds whose CPU figures differ by less than the rounds spread. The server runs under
# valgrind with instrumentation off; after a warm-up, wrk sends calls for DURATION with
# instrumentation on, and the count over that window is divided by the calls wrk counted.
# SIZE=N gives the call N bytes of real text of many scripts as its argument (bench/mcp/body.sh;
# 0, the default, the trivial "bench"). KEEP=FILE keeps callgrind's output. TOP=N also prints the N functions with the most instructions of their own (per call).
#   BIN=build-bench/bench/mcp/mcp_bench bash bench/mcp/instructions.sh
#   SERVER_CPUS=6,7 WRK_CPUS=4,5 CONNECTIONS=16 DURATION=8s TOP=30
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/mcp/mcp_bench}"
conns="${CONNECTIONS:-16}"
dur="${DURATION:-8s}"
work="$(mktemp -d)"
vg=""
cleanup() {
  [ -n "$vg" ] && kill "$vg" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$here/bench/mcp/body.sh" "${SIZE:-0}" > "$work/body"
export CALL_BODY_FILE="$work/body"
taskset -c "${SERVER_CPUS:-6,7}" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bin" > "$work/ours.url" 2> "$work/vg.log" &
vg=$!
for _ in $(seq 1200); do [ -s "$work/ours.url" ] && break; sleep 0.1; done
[ -s "$work/ours.url" ] || { cat "$work/vg.log"; exit 1; }
url="$(head -1 "$work/ours.url")"
call() {
  taskset -c "${WRK_CPUS:-4,5}" wrk -t2 -c"$conns" -d"$1" -s "$here/bench/mcp/call.lua" "$url"
}
call 3s > /dev/null
callgrind_control -i on "$vg" > /dev/null 2>&1
out="$(call "$dur")"
callgrind_control -i off "$vg" > /dev/null 2>&1
echo "$out" | grep -q 'bad=0 errors=0' || { echo "$out" >&2; exit 1; }
calls="$(echo "$out" | awk '/requests in/ {print $1}')"
kill -INT "$vg"
wait "$vg" 2>/dev/null || true
vg=""
callgrind_annotate "$work/cg.out" > "$work/annotated" 2>/dev/null
[ -n "${KEEP:-}" ] && cp "$work/cg.out" "$KEEP"
total="$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}' "$work/annotated")"
awk -v t="$total" -v n="$calls" 'BEGIN { printf "calls %d, instructions %d, per call %.0f\n", n, t, t / n }'
if [ -n "${TOP:-}" ]; then
  awk -v n="$calls" -v top="$TOP" '/^-+$/ { sep++; next } sep >= 3 && /^ *[0-9,]+ / && shown < top {
    c = $1; gsub(",", "", c); $1 = ""; $2 = ""; sub(/^ +/, ""); printf "%8.0f  %s\n", c / n, substr($0, 1, 160); shown++ }' \
    "$work/annotated"
fi
