#!/usr/bin/env bash
# The gateway benchmark: one backend (nginx serving 1 KB and 64 KB files on loopback) reached
# directly, through nginx proxy_pass (upstream keep-alive, HTTP/1.1, as many workers as our I/O
# threads) and through a local forwarder of the web gateway (host guard, origin checks, the run's
# permission check, cookie filtering), with two cookies on every request; then the tailnet row:
# nginx proxy_pass over TLS beside a tailnet forwarder (TLS on the loopback stand-in node, the
# public-origin check, the remote-access ServiceMiddleware with a signed-in session's cookie); wrk --latency over
# loopback keep-alive in alternating rounds of one run. Prints requests/s, CPU-seconds per request
# of the serving process (from /proc; the backend's own CPU is left out of the proxies' figures),
# p50/p99 and the medians over the rounds. Run it on two cores kept for one benchmark at a time
# (everything, wrk included, shares them):
#   flock /tmp/tw-bench-b.lock taskset -c 4,5 env ROUNDS=5 DURATION=5s CONNECTIONS=64 WRK_THREADS=2 \
#     bash bench/gateway/run.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/gateway/gateway_bench}"
rounds="${ROUNDS:-5}"
dur="${DURATION:-5s}"
conns="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-2}"
workers=2  # the forwarder's I/O threads
work="$(mktemp -d)"
chmod 755 "$work"
cleanup() {
  [ -n "${ours:-}" ] && kill "$ours" 2>/dev/null || true
  [ -n "${tailnet:-}" ] && kill "$tailnet" 2>/dev/null || true
  for p in backend proxy; do [ -f "$work/$p.pid" ] && kill "$(cat "$work/$p.pid")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
# Through a file: with pipefail, base64 killed by head's early exit would end the script.
head -c 65536 /dev/urandom | base64 -w 100 > "$work/text"
head -c 1024 "$work/text" > "$work/www/small.txt"
head -c 65536 "$work/text" > "$work/www/large.txt"
rm "$work/text"

cat > "$work/backend.conf" <<CONF
worker_processes 2;
pid $work/backend.pid;
error_log $work/backend.err;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_timeout 120s; keepalive_requests 1000000;
  server { listen 127.0.0.1:18590; root $work/www; }
}
CONF
cat > "$work/proxy.conf" <<CONF
worker_processes $workers;
pid $work/proxy.pid;
error_log $work/proxy.err;
events { worker_connections 4096; }
http {
  access_log off; tcp_nodelay on;
  keepalive_timeout 120s; keepalive_requests 1000000;
  upstream backend { server 127.0.0.1:18590; keepalive 128; }
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:18591;
    listen 127.0.0.1:18594 ssl;
    server_name localhost;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/backend.conf" -p "$work" -g 'daemon on;'
"$bin" 18590 18592 > "$work/ours.log" 2>&1 &
ours=$!
# The tailnet forwarder writes the stand-in node's certificate, which nginx's TLS server takes.
"$bin" 18590 18593 tailnet "$work/cert.pem" "$work/key.pem" > "$work/tailnet.log" 2>&1 &
tailnet=$!
for log in ours tailnet; do
  for _ in $(seq 300); do grep -q '^ready' "$work/$log.log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$work/$log.log" || { cat "$work/$log.log"; exit 1; }
done
session="$(sed -n 's/.*tarnwick_session=\([^ ]*\).*/\1/p' "$work/tailnet.log")"
nginx -c "$work/proxy.conf" -p "$work" -g 'daemon on;'
for _ in $(seq 50); do [ -s "$work/proxy.pid" ] && [ -s "$work/backend.pid" ] && break; sleep 0.1; done

ticks() {  # utime + stime of the given processes, in clock ticks
  local sum=0 p f
  for p in "$@"; do
    f=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + f))
  done
  echo "$sum"
}
tree() { echo "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }
hz=$(getconf CLK_TCK)
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0; else print v * 1000 }'; }

echo "round file path req_per_s cpu_us_per_req p50_ms p99_ms"
for round in $(seq "$rounds"); do
  for file in small.txt large.txt; do
    for path in direct nginx ours nginx-tls ours-tls; do
      host=(-H "Host: localhost")
      case "$path" in
        direct) url="http://127.0.0.1:18590" pids="$(tree "$(cat "$work/backend.pid")")" ;;
        nginx) url="http://127.0.0.1:18591" pids="$(tree "$(cat "$work/proxy.pid")")" ;;
        ours) url="http://127.0.0.1:18592" pids="$ours" ;;
        # By name, so that wrk sends it as the TLS server name; Host is then wrk's own.
        nginx-tls) url="https://localhost:18594" pids="$(tree "$(cat "$work/proxy.pid")")" host=() ;;
        ours-tls) url="https://localhost:18593" pids="$tailnet" host=() ;;
      esac
      # shellcheck disable=SC2086
      before=$(ticks $pids)
      out=$(wrk -t"$wrk_threads" -c"$conns" -d"$dur" --latency "${host[@]}" \
        -H "Cookie: theme=dark; tarnwick_session=$session" "$url/$file")
      # shellcheck disable=SC2086
      after=$(ticks $pids)
      echo "$out" | grep -q 'Non-2xx' && { echo "$out"; exit 1; }
      total=$(echo "$out" | awk '/requests in/ {print $1}')
      rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
      p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
      cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$total" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }')
      echo "$round $file $path $rps $cpu $p50 $p99"
    done
  done
done | tee "$work/results"

echo
echo "medians over $rounds rounds (added p99 = through the proxy minus direct)"
awk '
  { k = $2 " " $3; rps[k] = rps[k] " " $4; cpu[k] = cpu[k] " " $5; p50[k] = p50[k] " " $6; p99[k] = p99[k] " " $7 }
  function med(s,   a, n, i, j, t) { n = split(s, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END {
    split("small.txt large.txt", files, " ")
    printf "%-14s %11s %11s %11s %7s %13s %13s %15s %15s %7s\n", "file", "direct r/s", "nginx r/s", "ours r/s", "ratio", "nginx us/req", "ours us/req", "nginx +p99 ms", "ours +p99 ms", "ratio"
    for (f = 1; f <= 2; f++) {
      d = files[f] " direct"
      for (t = 0; t < 2; t++) {
        g = files[f] " nginx" (t ? "-tls" : ""); o = files[f] " ours" (t ? "-tls" : "")
        ag = med(p99[g]) - med(p99[d]); ao = med(p99[o]) - med(p99[d])
        printf "%-14s %11.0f %11.0f %11.0f %7.2f %13.1f %13.1f %15.2f %15.2f %7.2f\n", files[f] (t ? " TLS" : ""), med(rps[d]), med(rps[g]), med(rps[o]), med(rps[o]) / med(rps[g]),
          med(cpu[g]), med(cpu[o]), ag, ao, (ag > 0 ? ao / ag : 0)
      }
    }
  }' "$work/results"
