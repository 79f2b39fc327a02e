#!/usr/bin/env bash
# Start-up and idle cost of the window host against the bare GTK 4 + WebKitGTK program, in
# alternating rounds of one run on one private Xvfb. Per program and round: first_paint_ms as the
# program prints it, then over an idle window after it (from 1 s to 8 s after first paint) the CPU
# time and the context switches of the program and every process it started (WebKit's web and
# network processes), and their summed resident memory at the end of that window.
#   ninja -C build bench_bare_window bench_host_window && bash bench/window/run.sh   # ROUNDS=5
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rounds="${ROUNDS:-5}"
bare="${BARE:-$here/build/bench/window/bench_bare_window}"
host="${HOST:-$here/build/bench/window/bench_host_window}"
work="$(mktemp -d)"
cleanup() {
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  Xvfb :97 -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=:97
  sleep 1
fi
# Root cannot set up WebKit's sandbox in a container.
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
hz="$(getconf CLK_TCK)"

tree() {  # the pid and all its descendants
  local p="$1" c
  echo "$p"
  for c in $(pgrep -P "$p" || true); do tree "$c"; done
}
sample() {  # pids...: "ticks switches rss_kib" summed over every thread of each
  local ticks=0 sw=0 rss=0 p t
  local v
  # A process can end between the reads: what it no longer shows counts as 0.
  for p in "$@"; do
    v="$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)"
    ticks=$((ticks + ${v:-0}))
    v="$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)"
    rss=$((rss + ${v:-0}))
    for t in /proc/"$p"/task/*/status; do
      v="$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$t" 2>/dev/null || true)"
      sw=$((sw + ${v:-0}))
    done
  done
  echo "$ticks $sw $rss"
}

one() {  # name binary
  local name="$1" bin="$2" pid first a b
  XDG_DATA_HOME="$work/$name-data" XDG_CACHE_HOME="$work/$name-cache" XDG_CONFIG_HOME="$work/$name-config" \
    "$bin" > "$work/out" 2>/dev/null &
  pid=$!
  for _ in $(seq 600); do grep -q '^first_paint_ms' "$work/out" && break; sleep 0.05; done
  first="$(awk '/^first_paint_ms/ {print $2}' "$work/out")"
  sleep 1
  # The same processes at both ends of the window (the program quits 10 s after first paint).
  local pids
  pids="$(tree "$pid" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  a="$(sample $pids)"
  sleep 7
  # shellcheck disable=SC2086
  b="$(sample $pids)"
  wait "$pid" || true
  rm -rf "$work/$name-data" "$work/$name-cache" "$work/$name-config"
  awk -v n="$name" -v f="$first" -v a="$a" -v b="$b" -v hz="$hz" 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    printf "%-4s first_paint_ms=%s idle_cpu_pct=%.2f switches_per_s=%.1f rss_mib=%.0f\n",
      n, f, (y[1] - x[1]) / hz / 7 * 100, (y[2] - x[2]) / 7, y[3] / 1024 }'
}

for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    one host "$host" | tee -a "$work/results"
    one bare "$bare" | tee -a "$work/results"
  else
    one bare "$bare" | tee -a "$work/results"
    one host "$host" | tee -a "$work/results"
  fi
done
echo "medians over $rounds rounds:"
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
for key in first_paint_ms idle_cpu_pct switches_per_s rss_mib; do
  h="$(grep '^host' "$work/results" | grep -o "$key=[0-9.]*" | cut -d= -f2 | median)"
  g="$(grep '^bare' "$work/results" | grep -o "$key=[0-9.]*" | cut -d= -f2 | median)"
  awk -v k="$key" -v h="$h" -v g="$g" 'BEGIN { printf "%-15s host %8s  bare %8s  ratio %s\n", k, h, g, (g > 0 ? sprintf("%.2f", h / g) : "-") }'
done
