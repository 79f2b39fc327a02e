#!/usr/bin/env bash
# The display fixture of a ctest run: one Xvfb that every window test shares.
#   xvfb.sh start DIR   start Xvfb; DIR/display gets its number, DIR/pid its process
#   xvfb.sh stop DIR    end it
# Without Xvfb the start succeeds with no display file, and each window test starts its own or
# skips, as it does when run on its own.
set -uo pipefail
cmd="${1:?usage: xvfb.sh start|stop DIR}"
dir="${2:?usage: xvfb.sh start|stop DIR}"

stop() {
  if [ -f "$dir/pid" ]; then
    pid="$(cat "$dir/pid")"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
    fi
  fi
  rm -f "$dir/pid" "$dir/display"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    stop  # a run that was killed may have left its server
    if ! command -v Xvfb >/dev/null 2>&1; then
      echo "xvfb.sh: Xvfb is not installed; window tests start their own display or skip"
      exit 0
    fi
    # Detached from ctest's pipes (ctest waits for them to close) and from its process group.
    # -noreset: by default the server resets whenever its last client leaves, and a connection
    # that arrives during the reset is dropped; between two tests, or beside a test's short-lived
    # xdotool calls, that is a window that "cannot open display".
    setsid Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$dir/display.tmp" \
      </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if grep -q '^[0-9]' "$dir/display.tmp" 2>/dev/null; then
        mv "$dir/display.tmp" "$dir/display"
        echo "xvfb.sh: display :$(cat "$dir/display")"
        exit 0
      fi
      sleep 0.1
    done
    echo "xvfb.sh: Xvfb did not start (see $dir/xvfb.log); window tests start their own display"
    stop
    exit 0
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: xvfb.sh start|stop DIR" >&2
    exit 2
    ;;
esac
