#!/usr/bin/env bash
# A wrong argument count gives the usage line with the invocation name and status 2, and never
# reaches GTK: the run has no display and no session bus, where GTK would fail otherwise.
# usage: usage_test.sh PROGRAM
set -u
program=$(realpath "$1")
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/setup-notice-test-bus

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A second invocation name shows that the line names the program as it was started.
ln -s "$program" "$tmp/notice-alias"

failures=0
check() {  # NAME INVOCATION_NAME COMMAND...
  local name=$1 shown=$2
  shift 2
  "$@" >"$tmp/out" 2>"$tmp/err"
  local status=$?
  local want="usage: $shown SETUP_URL"
  if [ "$status" -ne 2 ] || [ "$(cat "$tmp/err")" != "$want" ] || [ -s "$tmp/out" ] ||
    [ "$(tail -c 1 "$tmp/err" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "FAIL $name: status $status, stderr $(od -c "$tmp/err" | head -5), stdout $(cat "$tmp/out")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "no argument" "$program" "$program"
check "two arguments" "$program" "$program" https://example.com/setup extra
check "three arguments" "$program" "$program" a b c
check "two empty arguments" "$program" "$program" "" ""
check "invocation name" "$tmp/notice-alias" "$tmp/notice-alias"
check "bare invocation name" "setup-notice-renamed" bash -c 'exec -a setup-notice-renamed "$0"' "$program"

[ "$failures" -eq 0 ]
