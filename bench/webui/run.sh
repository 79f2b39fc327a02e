#!/usr/bin/env bash
# The serving benchmark (docs/performance.md): the same 10 KB and 200 KB files from the real
# remote chain (webui_bench chain: TLS on the tailnet stand-in, request boundary, login, browser
# handler, asset delivery) and from nginx tuned as its users tune it (same certificate, sendfile,
# tcp_nopush, keep-alive, as many workers as our I/O threads), over HTTPS and plain HTTP, with wrk
# over loopback keep-alive in alternating rounds of one run. Then runtime calls over HTTPS
# (call.lua): the bench-only "Ping", its "Echo" of real text of many scripts of each size in
# ECHO_SIZES (bench/json/payload.py over the texts bench/json/corpus.py makes in TEXTS), a chat's
# first page and the settings read, each against nginx answering the same bytes ("return 200"
# for Ping, the captured reply as a file, of any size, for the others).
# Prints requests/s, CPU-seconds per request of each server (from /proc), p50/p99 latency, and the
# medians over the rounds; the servers' thread counts after the calls.
#   ROUNDS=5 DURATION=5s CONNECTIONS=64 WRK_THREADS=2 bash bench/webui/run.sh
#   SERVER_CPUS=6,7 WRK_CPUS=4,5: pin the servers and wrk (taskset); ASSETS=0 or CALLS=0 skips a part;
#   BUSY=2: that many busy loops pinned to SERVER_CPUS for the whole run (the servers under contention);
#   ECHO_SIZES="1000 4000 10000" (bytes of text; empty: no Echo calls), TEXTS=/tmp/json-bench-corpus-full;
#   CALL_NAMES="ping settings" runs only those calls (the chat's first page runs last: its handlers
#   are slow enough for the pool to start threads for them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/webui/webui_bench}"
rounds="${ROUNDS:-5}"
dur="${DURATION:-5s}"
conns="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-2}"
workers=2  # the tailnet UI server's I/O threads
assets="${ASSETS:-1}"
calls="${CALLS:-1}"
echo_sizes="${ECHO_SIZES-1000 4000 10000}"
texts="${TEXTS:-/tmp/json-bench-corpus-full}"
call_names="${CALL_NAMES:-ping $(for n in $echo_sizes; do printf 'echo%s ' "$n"; done)settings chat}"
pin_server=()
pin_wrk=()
[ -n "${SERVER_CPUS:-}" ] && pin_server=(taskset -c "$SERVER_CPUS")
[ -n "${WRK_CPUS:-}" ] && pin_wrk=(taskset -c "$WRK_CPUS")
. "$here/bench/contention.sh"
work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers run as another user and must read the files
cleanup() {
  [ ${#busy_pids[@]} -gt 0 ] && kill "${busy_pids[@]}" 2>/dev/null || true
  [ -n "${ours:-}" ] && kill "$ours" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_busy_loops

mkdir -p "$work/www/assets"
head -c 300000 /dev/urandom | base64 -w 100 > "$work/text"
head -c 10240 "$work/text" > "$work/www/assets/small.js"
head -c 204800 "$work/text" > "$work/www/assets/large.js"
rm "$work/text"
mkdir -p "$work/echo"
[ -z "$echo_sizes" ] || [ -s "$texts/english" ] || python3 "$here/bench/json/corpus.py" "$texts"
for n in $echo_sizes; do python3 "$here/bench/json/payload.py" "$texts" "$n" > "$work/echo/$n.txt"; done

"${pin_server[@]}" "$bin" chain "$work/www" 18443 18480 "$work/cert.pem" "$work/key.pem" > "$work/ours.log" 2>&1 &
ours=$!
for _ in $(seq 300); do grep -q '^ready' "$work/ours.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/ours.log" || { cat "$work/ours.log"; exit 1; }

cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  types { text/javascript js; application/json json; }
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:18444 ssl;
    server_name tarnwick.tailnet.test;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    etag on;
    location = /tarnwick/runtime/ping { default_type application/json; return 200 '$(cat "$work/replies/ping.json")'; }
    # The captured replies, answered to POST (the static module refuses it; the redirect answers 200).
    location /replies/ { root $work; error_page 405 =200 \$uri; }
  }
  server { listen 127.0.0.1:18481; root $work/www; etag on; }
}
CONF
"${pin_server[@]}" nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
nginx_master="$(cat "$work/nginx.pid")"

ticks() {  # utime + stime of the given processes, in clock ticks
  local sum=0 p
  for p in "$@"; do
    local f
    f=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + f))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
cookie="Cookie: tarnwick_session=$(sed -n 's/.*tarnwick_session=\([^ ]*\).*/\1/p' "$work/ours.log")"

to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0; else print v * 1000 }'; }
# One wrk run against the given processes: prints req/s, CPU µs per request, p50 and p99 in ms.
measure() {  # pids url [wrk args...]
  local pids="$1" url="$2" before after out total rps p50 p99 cpu
  shift 2
  # shellcheck disable=SC2086
  before=$(ticks $pids)
  out=$("${pin_wrk[@]}" wrk -t"$wrk_threads" -c"$conns" -d"$dur" --latency -H "Host: tarnwick.tailnet.test" -H "$cookie" "$@" "$url")
  # shellcheck disable=SC2086
  after=$(ticks $pids)
  echo "$out" | grep -q 'Non-2xx' && { echo "$out" >&2; exit 1; }
  echo "$out" | grep -q '^bad=[1-9]' && { echo "$out" >&2; exit 1; }
  total=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$total" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }')
  echo "$rps $cpu $p50 $p99"
}
nginx_pids() { echo "$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"; }

summary() {  # results-file keys...: medians of each "KEY ours" against "KEY nginx"
  awk '
  { k = $2 " " $3 " " $4; rps[k] = rps[k] " " $5; cpu[k] = cpu[k] " " $6; p50[k] = p50[k] " " $7; p99[k] = p99[k] " " $8 }
  function med(s,   a, n, i, j, t) { n = split(s, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END {
    printf "%-9s %-6s %12s %12s %8s %14s %14s %9s %13s %13s\n", "what", "scheme", "ours req/s", "nginx req/s", "ratio", "ours us CPU/req", "nginx us CPU/req", "ratio", "ours p50/p99", "nginx p50/p99"
    n = split(keys, ks, ",")
    for (i = 1; i <= n; i++) {
      if (ks[i] == "") continue
      o = ks[i] " ours"; g = ks[i] " nginx"; split(ks[i], kk, " ")
      printf "%-9s %-6s %12.0f %12.0f %8.2f %14.1f %14.1f %9.2f %6.2f/%-6.2f %6.2f/%-6.2f\n", kk[1], kk[2], med(rps[o]), med(rps[g]), med(rps[o]) / med(rps[g]),
        med(cpu[o]), med(cpu[g]), med(cpu[o]) / med(cpu[g]), med(p50[o]), med(p99[o]), med(p50[g]), med(p99[g])
    }
  }' keys="$2" "$1"
}

if [ "$assets" = 1 ]; then
echo "round file scheme server req_per_s cpu_us_per_req p50_ms p99_ms"
for round in $(seq "$rounds"); do
  for file in small.js large.js; do
    for scheme in https http; do
      for server in ours nginx; do
        case "$scheme:$server" in
          https:ours) url="https://127.0.0.1:18443" pids="$ours" ;;
          https:nginx) url="https://127.0.0.1:18444" pids="$(nginx_pids)" ;;
          http:ours) url="http://127.0.0.1:18480" pids="$ours" ;;
          http:nginx) url="http://127.0.0.1:18481" pids="$(nginx_pids)" ;;
        esac
        echo "$round $file $scheme $server $(measure "$pids" "$url/assets/$file")"
      done
    done
  done
done | tee "$work/results"

echo
echo "medians over $rounds rounds (ratio = ours / nginx)"
summary "$work/results" "small.js https,small.js http,large.js https,large.js http"
fi

if [ "$calls" = 1 ]; then
echo
echo "round call scheme server req_per_s cpu_us_per_req p50_ms p99_ms http_threads"
for round in $(seq "$rounds"); do
  for call in $call_names; do
    body="$(sed -n "s/^$call //p" "$work/calls")"
    order="ours nginx"
    (( round % 2 )) || order="nginx ours"
    for server in $order; do
      if [ "$server" = ours ]; then
        w0="$(watcher_switches "$ours")"
        result=$(CALL_BODY="$body" measure "$ours" "https://127.0.0.1:18443/tarnwick/runtime" -s "$here/bench/webui/call.lua")
        echo "$call $(($(watcher_switches "$ours") - w0))" >> "$work/watch"
      elif [ "$call" = ping ]; then
        result=$(CALL_BODY="$body" measure "$(nginx_pids)" "https://127.0.0.1:18444/tarnwick/runtime/ping" -s "$here/bench/webui/call.lua")
      else
        result=$(CALL_BODY="$body" measure "$(nginx_pids)" "https://127.0.0.1:18444/replies/$call.json" -s "$here/bench/webui/call.lua")
      fi
      threads=""
      [ "$server" = ours ] && threads=" $(cat /proc/"$ours"/task/*/comm | grep -c '^http ' || true)"
      echo "$round $call https $server $result$threads"
    done
  done
done | tee "$work/call_results"
echo
echo "medians over $rounds rounds (ratio = ours / nginx)"
summary "$work/call_results" "$(for c in $call_names; do printf '%s https,' "$c"; done)"
awk '$4 == "ours" { if ($9 > most[$2]) most[$2] = $9 } END { printf "HTTP threads (I/O, handlers, watchers) after each run, most: ping %d, settings %d, chat %d (nginx: %d workers)\n", most["ping"], most["settings"], most["chat"], w }' w="$workers" "$work/call_results"
awk -v d="${dur%s}" '{ s[$1] += $2; n[$1]++ } END { for (c in s) printf "loop watcher wake-ups (context switches) during %s: %.1f a second\n", c, s[c] / (n[c] * d) }' "$work/watch"
echo "threads at the end: ours $(ls /proc/"$ours"/task | wc -l) ($(cat /proc/"$ours"/task/*/comm | sort | uniq -c | tr -s ' ' | tr '\n' ','))"
fi

"$bin" fanout 200 20
