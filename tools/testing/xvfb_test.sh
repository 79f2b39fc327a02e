#!/usr/bin/env bash
# The display fixture's server takes every client, however they come and go: clients open and
# close connections from several processes at once, as the window tests and their xdotool calls
# do, and each must be served. (A server that resets when its last client leaves drops the
# connections that arrive meanwhile: "cannot open display".)
# usage: xvfb_test.sh XVFB_SH
set -u
xvfb_sh="${1:?usage: xvfb_test.sh XVFB_SH}"
source "$(dirname "${BASH_SOURCE[0]}")/missing_tool.sh"
command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 || missing_tool "no Xvfb or xdotool"
dir=$(mktemp -d)
trap 'bash "$xvfb_sh" stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
bash "$xvfb_sh" start "$dir" >/dev/null
[ -f "$dir/display" ] || { echo "FAIL: the fixture started no server"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$dir/display")"
unset XAUTHORITY

clients=8 connections=100
pids=()
for c in $(seq "$clients"); do
  (
    refused=0
    for _ in $(seq "$connections"); do xdotool getmouselocation >/dev/null 2>&1 || refused=$((refused + 1)); done
    echo "$refused" >"$dir/refused.$c"
  ) &
  pids+=("$!")
done
wait "${pids[@]}"
refused=$(cat "$dir"/refused.* | awk '{ s += $1 } END { print s + 0 }')
if [ "$refused" -ne 0 ]; then
  echo "FAIL: $refused of $((clients * connections)) connections to $DISPLAY were refused"
  exit 1
fi
echo "ok   $((clients * connections)) connections from $clients clients at once"
