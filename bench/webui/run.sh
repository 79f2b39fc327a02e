#!/usr/bin/env bash
# The serving benchmark (docs/performance.md): the same 10 KB and 200 KB files from the real
# remote chain (webui_bench chain: TLS on the tailnet stand-in, request boundary, login, browser
# handler, asset delivery) and from nginx tuned as its users tune it (same certificate, sendfile,
# tcp_nopush, keep-alive, as many workers as our I/O threads), over HTTPS and plain HTTP, with wrk
# over loopback keep-alive in alternating rounds of one run. Prints requests/s, CPU-seconds per
# request of each server (from /proc), p50/p99 latency, and the medians over the rounds.
#   ROUNDS=5 DURATION=5s CONNECTIONS=64 WRK_THREADS=2 bash bench/webui/run.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/webui/webui_bench}"
rounds="${ROUNDS:-5}"
dur="${DURATION:-5s}"
conns="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-2}"
workers=2  # the tailnet UI server's I/O threads
work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers run as another user and must read the files
cleanup() {
  [ -n "${ours:-}" ] && kill "$ours" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/assets"
head -c 300000 /dev/urandom | base64 -w 100 > "$work/text"
head -c 10240 "$work/text" > "$work/www/assets/small.js"
head -c 204800 "$work/text" > "$work/www/assets/large.js"
rm "$work/text"

"$bin" chain "$work/www" 18443 18480 "$work/cert.pem" "$work/key.pem" > "$work/ours.log" 2>&1 &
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
  types { text/javascript js; }
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:18444 ssl;
    server_name tarnwick.tailnet.test;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    etag on;
  }
  server { listen 127.0.0.1:18481; root $work/www; etag on; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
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

echo "round file scheme server req_per_s cpu_us_per_req p50_ms p99_ms"
for round in $(seq "$rounds"); do
  for file in small.js large.js; do
    for scheme in https http; do
      for server in ours nginx; do
        case "$scheme:$server" in
          https:ours) url="https://127.0.0.1:18443" pids="$ours" ;;
          https:nginx) url="https://127.0.0.1:18444" pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')" ;;
          http:ours) url="http://127.0.0.1:18480" pids="$ours" ;;
          http:nginx) url="http://127.0.0.1:18481" pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')" ;;
        esac
        # shellcheck disable=SC2086
        before=$(ticks $pids)
        out=$(wrk -t"$wrk_threads" -c"$conns" -d"$dur" --latency -H "Host: tarnwick.tailnet.test" -H "$cookie" "$url/assets/$file")
        # shellcheck disable=SC2086
        after=$(ticks $pids)
        echo "$out" | grep -q 'Non-2xx' && { echo "$out"; exit 1; }
        total=$(echo "$out" | awk '/requests in/ {print $1}')
        rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
        to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0; else print v * 1000 }'; }
        p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
        p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
        cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$total" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }')
        echo "$round $file $scheme $server $rps $cpu $p50 $p99"
      done
    done
  done
done | tee "$work/results"

echo
echo "medians over $rounds rounds (ratio = ours / nginx)"
awk '
  { k = $2 " " $3 " " $4; rps[k] = rps[k] " " $5; cpu[k] = cpu[k] " " $6; p50[k] = p50[k] " " $7; p99[k] = p99[k] " " $8 }
  function med(s,   a, n, i, j, t) { n = split(s, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END {
    printf "%-9s %-6s %12s %12s %8s %14s %14s %9s %13s %13s\n", "file", "scheme", "ours req/s", "nginx req/s", "ratio", "ours us CPU/req", "nginx us CPU/req", "ratio", "ours p50/p99", "nginx p50/p99"
    split("small.js large.js", files, " "); split("https http", schemes, " ")
    for (f = 1; f <= 2; f++) for (s = 1; s <= 2; s++) {
      o = files[f] " " schemes[s] " ours"; g = files[f] " " schemes[s] " nginx"
      printf "%-9s %-6s %12.0f %12.0f %8.2f %14.1f %14.1f %9.2f %6.2f/%-6.2f %6.2f/%-6.2f\n", files[f], schemes[s], med(rps[o]), med(rps[g]), med(rps[o]) / med(rps[g]),
        med(cpu[o]), med(cpu[g]), med(cpu[o]) / med(cpu[g]), med(p50[o]), med(p99[o]), med(p50[g]), med(p99[g])
    }
  }' "$work/results"

"$bin" fanout 200 20
