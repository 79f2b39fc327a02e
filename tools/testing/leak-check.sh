#!/usr/bin/env bash
# Runs one test program and fails it when it leaves a process behind.
#
#   leak-check.sh PROGRAM [ARGS...]
#
# The program runs in a pid namespace of its own, with this script as the namespace's first
# process: everything the test starts, however it detaches (a new session, a double fork, an
# emptied environment), stays inside, and a test that sweeps what ended instances left sees only
# its own processes, never another checkout's on the same machine. When the program has ended,
# whatever still runs in the namespace is named and the run fails; leaving the namespace ends
# it. The exit guard of the program under test ends its children within about a second after
# the program, so the check waits that long for them to go.
#
# As root the namespace needs nothing more; otherwise a user namespace maps the caller's own
# uid. Where neither can be had, the program runs as it is, unchecked, and says so; under
# CI=true that fails instead.
set -u

if [ "${TW_LEAK_CHECK_INNER:-}" != 1 ]; then
  export TW_LEAK_CHECK_INNER=1
  if [ "$(id -u)" = 0 ]; then
    flags=(--pid --fork --mount-proc --kill-child)
  else
    flags=(--user --map-current-user --pid --fork --mount-proc --kill-child)
  fi
  if unshare "${flags[@]}" true 2>/dev/null; then
    exec unshare "${flags[@]}" "$0" "$@"
  fi
  if [ "${CI:-}" = true ]; then
    echo "leak-check: no pid namespace to be had here, and CI must check $1" >&2
    exit 1
  fi
  echo "leak-check: no pid namespace to be had here; $1 runs unchecked" >&2
  exec "$@"
fi

TW_TEST_PID_NAMESPACE="$(readlink /proc/self/ns/pid)"
export TW_TEST_PID_NAMESPACE
unset TW_LEAK_CHECK_INNER

# A termination aimed at us (ctest's timeout) goes on to the test.
"$@" &
test_pid=$!
trap 'kill -TERM "$test_pid" 2>/dev/null' TERM INT
while :; do
  wait "$test_pid"
  rc=$?
  kill -0 "$test_pid" 2>/dev/null || break
done
trap - TERM INT

# What still runs in the namespace besides this script, into `leaks`. Only builtins, so that
# the check sees no process of its own. Zombies have ended; each wait of this shell reaps them.
leaks=()
find_leaks() {
  leaks=()
  local p line rest
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = "$$" ] && continue
    { read -r line < "/proc/$p/stat"; } 2>/dev/null || continue
    rest=${line##*) }
    [ "${rest%% *}" = Z ] && continue
    leaks+=("$p")
  done
}
for _ in {1..150}; do
  find_leaks
  [ ${#leaks[@]} = 0 ] && exit "$rc"
  sleep 0.02
done
echo "leak-check: ${1##*/} left processes running after it ended:" >&2
for p in "${leaks[@]}"; do
  echo "  pid $p: $(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null)" >&2
done
[ "$rc" = 0 ] && rc=1
exit "$rc"
