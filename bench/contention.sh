# Shared by the HTTP benches (bench/webui/run.sh, bench/mcp/run.sh), sourced after they have set
# pin_server (the taskset prefix of the servers' cores, or empty).

# Context switches of our loop watchers ("http loop watch") in process PID, summed: how often
# they woke.
watcher_switches() {  # PID
  local sum=0 t
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "http loop watch" ] || continue
    sum=$((sum + $(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$t/status")))
  done
  echo "$sum"
}

# BUSY=N busy loops on the servers' cores for the whole run; their pids in busy_pids, for the
# caller's cleanup.
busy_pids=()
start_busy_loops() {
  local _
  for _ in $(seq "${BUSY:-0}"); do
    "${pin_server[@]}" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
