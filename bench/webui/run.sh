#!/usr/bin/env bash
# Serves the same 10 KB and 200 KB files from webui_bench and from nginx (same worker count) and
# measures both with wrk over loopback keep-alive, then times the event fan-out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${BIN:-$here/build/bench/webui/webui_bench}"
workers="${WORKERS:-2}"
dur="${DURATION:-5s}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/assets"
head -c 300000 /dev/urandom | base64 -w 100 > "$work/text"
head -c 10240 "$work/text" > "$work/www/assets/small.js"
head -c 204800 "$work/text" > "$work/www/assets/large.js"
rm "$work/text"
cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/javascript js; }
  server { listen 127.0.0.1:18481; root $work/www; etag on; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
"$bin" assets 18480 "$work/www" "$workers" > /dev/null &
sleep 1
for f in small.js large.js; do
  for name in webui_bench:18480 nginx:18481; do
    port="${name#*:}"
    rps=$(wrk -t"$workers" -c64 -d"$dur" "http://127.0.0.1:$port/assets/$f" | awk '/Requests\/sec/ {print $2}')
    echo "$f ${name%%:*} $rps"
  done
done
"$bin" fanout 200 20
