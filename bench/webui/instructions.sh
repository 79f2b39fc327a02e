#!/usr/bin/env bash
# User-space instructions per runtime call (the bench-only "Ping") through the remote chain,
# counted by callgrind: a measure that the machine's load does not move, for comparing two
# builds whose CPU figures differ by less than the rounds spread. The server runs under
# valgrind with instrumentation off; after a warm-up, wrk sends Pings over HTTPS for DURATION
# with instrumentation on, and the count over that window, less the TLS handshakes of wrk's new
# connections (SSL_do_handshake, inclusive), is divided by the calls wrk counted.
#   BIN=build-bench/bench/webui/webui_bench bash bench/webui/instructions.sh
#   SERVER_CPUS=6,7 WRK_CPUS=4,5 PORT=18543 CONNECTIONS=16 DURATION=8s
#   KEEP=FILE keeps callgrind's annotated profile (inclusive, per function) there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/webui/webui_bench}"
port="${PORT:-18543}"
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
mkdir -p "$work/www"
taskset -c "${SERVER_CPUS:-6,7}" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bin" chain "$work/www" "$port" $((port + 37)) "$work/cert.pem" "$work/key.pem" > "$work/ours.log" 2> "$work/vg.log" &
vg=$!
for _ in $(seq 1200); do grep -q '^ready' "$work/ours.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/ours.log" || { cat "$work/ours.log" "$work/vg.log"; exit 1; }
cookie="Cookie: tarnwick_session=$(sed -n 's/.*tarnwick_session=\([^ ]*\).*/\1/p' "$work/ours.log")"
export CALL_BODY="$(sed -n 's/^ping //p' "$work/calls")"
call() {
  taskset -c "${WRK_CPUS:-4,5}" wrk -t2 -c"$conns" -d"$1" -H "Host: tarnwick.tailnet.test" -H "$cookie" \
    -s "$here/bench/webui/call.lua" "https://127.0.0.1:$port/tarnwick/runtime"
}
call 3s > /dev/null
callgrind_control -i on "$vg" > /dev/null 2>&1
out="$(call "$dur")"
callgrind_control -i off "$vg" > /dev/null 2>&1
echo "$out" | grep -q '^bad=0' || { echo "$out" >&2; exit 1; }
calls="$(echo "$out" | awk '/requests in/ {print $1}')"
kill "$vg"
wait "$vg" 2>/dev/null || true
vg=""
callgrind_annotate --inclusive=yes "$work/cg.out" > "$work/annotated" 2>/dev/null
[ -n "${KEEP:-}" ] && { cp "$work/annotated" "$KEEP"; cp "$work/cg.out" "$KEEP.out"; callgrind_annotate "$work/cg.out" > "$KEEP.self" 2>/dev/null; }
total="$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}' "$work/annotated")"
handshakes="$(awk '/^ *[0-9,]+ \([ 0-9.]+%\)  \?\?\?:SSL_do_handshake / {gsub(",", "", $1); print $1; exit}' "$work/annotated")"
awk -v t="$total" -v h="${handshakes:-0}" -v n="$calls" \
  'BEGIN { printf "calls %d, instructions %d, handshakes %d, per call %.0f\n", n, t, h, (t - h) / n }'
