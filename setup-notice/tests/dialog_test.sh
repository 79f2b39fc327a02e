#!/usr/bin/env bash
# Drives the setup dialog on a private X server and session bus, the way a user would.
# usage: dialog_test.sh CASE PROGRAM X11_TOOL OUTPUT_DIR
# CASE: return, look, escape, close_button, close_control, no_handler or single_instance.
#
# A stub handler for the scheme "tarnwick-setup-test" (a desktop entry and mimeapps.list in
# private XDG folders) records every URL it is given, one a line, in $TW_OPENED.
set -u

fail() {
  echo "FAIL: $*"
  for f in "$TW_TMP"/err.*; do [ -s "$f" ] && { echo "--- ${f##*/}"; cat "$f"; }; done
  # A program that cannot open the display needs the server's own account of it.
  [ -s "$TW_TMP/xvfb.log" ] && { echo "--- xvfb.log"; cat "$TW_TMP/xvfb.log"; }
  exit 1
}

# Waits up to ~10 s for the condition (a command) to hold.
wait_for() {
  local i
  for i in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# Sets X, Y, WIDTH and HEIGHT to WINDOW's geometry once two reads 100 ms apart agree.
stable_geometry() {  # WINDOW
  local last="" now i
  for i in $(seq 50); do
    now=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null)
    if [ -n "$now" ] && [ "$now" = "$last" ]; then break; fi
    last=$now
    sleep 0.1
  done
  eval "$now"
}

# The visible top-level windows of a process, one id a line.
windows_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null; }
window_count_is() { [ "$(windows_of "$1" | wc -l)" -eq "$2" ]; }

# Starts the program on URL in the background; sets $pid. Output goes to err.NAME and out.NAME.
start() {  # NAME URL
  "$TW_PROGRAM" "$2" >"$TW_TMP/out.$1" 2>"$TW_TMP/err.$1" &
  pid=$!
}

# Sets $win to the window of the dialog that PID shows, once it is on screen. A program that
# ends first (it could not open the display, say) fails the case at once, with what it said.
dialog_shown_or_ended() { window_count_is "$1" 1 || ! kill -0 "$1" 2>/dev/null; }
dialog_window() {  # PID
  wait_for dialog_shown_or_ended "$1" || fail "no dialog window appeared"
  kill -0 "$1" 2>/dev/null || fail "the program ended before its dialog showed"
  win=$(windows_of "$1")
}

# Waits for PID to end and checks its status.
expect_exit() {  # PID STATUS
  wait_for eval "! kill -0 $1 2>/dev/null" || fail "the program did not end"
  wait "$1"
  local status=$?
  [ "$status" -eq "$2" ] || fail "exit status $status, want $2"
}

press() {  # WINDOW KEY
  xdotool windowfocus --sync "$1" key "$2" || fail "xdotool could not send $2"
}

opened() { cat "$TW_OPENED" 2>/dev/null; }
# Whether a stub handler is still running. The launch has started it (exec included) before
# the program goes on, so once none runs, everything launched so far has recorded its URL.
# The bracket keeps this grep's own command line from matching.
handler_running() { grep -qs "$TW_TMP/recor[d]\.sh" /proc/[0-9]*/cmdline; }
expect_opened() {  # URL
  wait_for test -s "$TW_OPENED" || fail "the handler was not started"
  wait_for eval '! handler_running' || fail "the handler did not end"
  # A handler started twice would have written a second line.
  [ "$(opened)" = "$1" ] || fail "the handler got \"$(opened)\", want \"$1\""
}
expect_nothing_opened() {
  wait_for eval '! handler_running' || fail "the handler did not end"
  [ ! -e "$TW_OPENED" ] || fail "the handler was started with \"$(opened)\""
}

url="tarnwick-setup-test://instructions/setup?distro=debian&step=1"

run_case() {
  case "$1" in
    return)
      start first "$url"
      dialog_window "$pid"
      mkdir -p "$TW_OUTPUT"
      "$TW_X11_TOOL" shot "$win" "$TW_OUTPUT/setup_notice_dialog.png" || fail "no screenshot"
      echo "screenshot: $TW_OUTPUT/setup_notice_dialog.png"
      press "$win" Return
      expect_exit "$pid" 0
      expect_opened "$url"
      # The alert has no parent window, and says nothing about it.
      ! grep -E "transient parent|CRITICAL|Gtk-WARNING" "$TW_TMP/err.first" || fail "the toolkit complained"
      ;;
    look)
      # As the desktop's theme draws it: everything inside margins of its own, the title well
      # below the top, and the suggested action's blue on the right-hand button alone.
      start first "$url"
      dialog_window "$pid"
      "$TW_X11_TOOL" shot "$win" "$TW_TMP/look.png" || fail "no screenshot"
      stable_geometry "$win"
      read -r left top right bottom < <("$TW_X11_TOOL" box "$TW_TMP/look.png" drawn) || fail "no picture"
      [ "$left" -ge 8 ] && [ $((WIDTH - right)) -ge 8 ] && [ $((HEIGHT - bottom)) -ge 8 ] ||
        fail "the buttons touch the window's edge ($left $top $right $bottom in ${WIDTH}x$HEIGHT)"
      [ "$top" -ge 20 ] || fail "the title starts $top px below the top"
      read -r left top right bottom < <("$TW_X11_TOOL" box "$TW_TMP/look.png" "#3081e3")
      [ "$left" != none ] || fail "no button has the suggested action's look"
      [ "$left" -ge $((WIDTH / 2)) ] && [ $((right - left)) -ge $((WIDTH / 3)) ] ||
        fail "the suggested action's blue is not the right-hand button ($left-$right of $WIDTH)"
      press "$win" Escape
      expect_exit "$pid" 0
      # A theme that marks the window's default button magenta and a suggested action's text
      # green: the right-hand button is both.
      mkdir -p "$XDG_DATA_HOME/themes/tarnwick-test-marks/gtk-4.0"
      echo 'button.default { background: #ff00ff; } button.suggested-action { color: #00ff00; }' \
        >"$XDG_DATA_HOME/themes/tarnwick-test-marks/gtk-4.0/gtk.css"
      GTK_THEME=tarnwick-test-marks start marked "$url"
      dialog_window "$pid"
      "$TW_X11_TOOL" shot "$win" "$TW_TMP/marked.png" || fail "no screenshot"
      stable_geometry "$win"
      read -r left top right bottom < <("$TW_X11_TOOL" box "$TW_TMP/marked.png" "#ff00ff")
      [ "$left" != none ] || fail "the dialog has no default button"
      [ "$left" -ge $((WIDTH / 2)) ] || fail "the default button is not the right-hand one ($left of $WIDTH)"
      read -r text_left text_top text_right text_bottom < <("$TW_X11_TOOL" box "$TW_TMP/marked.png" "#00ff00")
      [ "$text_left" != none ] && [ "$text_left" -ge "$left" ] && [ "$text_right" -le "$right" ] &&
        [ "$text_top" -ge "$top" ] && [ "$text_bottom" -le "$bottom" ] ||
        fail "the default button is not the suggested action"
      press "$win" Escape
      expect_exit "$pid" 0
      expect_nothing_opened
      ;;
    escape)
      start first "$url"
      dialog_window "$pid"
      press "$win" Escape
      expect_exit "$pid" 0
      expect_nothing_opened
      ;;
    close_button)
      start first "$url"
      dialog_window "$pid"
      # The two buttons share the dialog's bottom row, "Close" on the left half. The window is
      # mapped before it has its final size and before the toolkit takes input, so the click
      # waits for a size that holds, and comes again while the program still runs: a click that
      # lands on anything but "Close" would open the handler, which the check below refuses.
      for attempt in 1 2 3 4 5; do
        stable_geometry "$win"
        xdotool mousemove --sync $((X + WIDTH / 4)) $((Y + HEIGHT - 26)) click 1 || fail "xdotool could not click"
        for i in $(seq 40); do kill -0 "$pid" 2>/dev/null || break 2; sleep 0.05; done
      done
      expect_exit "$pid" 0
      expect_nothing_opened
      ;;
    close_control)
      start first "$url"
      dialog_window "$pid"
      "$TW_X11_TOOL" close "$win" || fail "could not close the window"
      expect_exit "$pid" 0
      expect_nothing_opened
      ;;
    no_handler)
      # A scheme nobody handles, and an empty URL: the dialog shows, the launch warns, status 0.
      local bad
      for bad in "tarnwick-unhandled-test:whatever" ""; do
        start first "$bad"
        dialog_window "$pid"
        press "$win" Return
        expect_exit "$pid" 0
        grep -q "WARNING \*\*: .*open setup instructions: " "$TW_TMP/err.first" ||
          fail "no launch warning for \"$bad\""
      done
      expect_nothing_opened
      ;;
    single_instance)
      start first "$url"
      first=$pid
      dialog_window "$first"
      first_win=$win
      # The second start hands its activation to the first and ends; its own URL is not used.
      start second "tarnwick-setup-test://second"
      expect_exit "$pid" 0
      wait_for window_count_is "$first" 2 || fail "the first program showed no second dialog"
      second_win=$(windows_of "$first" | grep -vx "$first_win")
      press "$second_win" Return
      expect_opened "$url"
      # The first dialog still holds the program.
      kill -0 "$first" 2>/dev/null || fail "the program ended with a dialog still open"
      press "$first_win" Escape
      expect_exit "$first" 0
      expect_opened "$url"
      ;;
    *)
      echo "unknown case $1"
      exit 2
      ;;
  esac
}

if [ "${TW_INNER:-}" = 1 ]; then
  run_case "$1"
  echo "ok   $1"
  exit 0
fi

export TW_PROGRAM=$2 TW_X11_TOOL=$3 TW_OUTPUT=$4
TW_TMP=$(mktemp -d)
export TW_TMP TW_OPENED=$TW_TMP/opened
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$TW_TMP"
}
trap cleanup EXIT

# The stub handler.
mkdir -p "$TW_TMP/data/applications" "$TW_TMP/config" "$TW_TMP/cache"
cat >"$TW_TMP/record.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$TW_OPENED"
EOF
chmod +x "$TW_TMP/record.sh"
cat >"$TW_TMP/data/applications/tarnwick-setup-test.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Setup instructions test handler
Exec=$TW_TMP/record.sh %u
MimeType=x-scheme-handler/tarnwick-setup-test;
NoDisplay=true
EOF
cat >"$TW_TMP/config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/tarnwick-setup-test=tarnwick-setup-test.desktop
EOF
export XDG_DATA_HOME=$TW_TMP/data XDG_CONFIG_HOME=$TW_TMP/config XDG_CACHE_HOME=$TW_TMP/cache

# A private X server, so that no other window takes the keyboard. -noreset: by default the
# server resets whenever its last client leaves, and a connection that arrives during the reset
# is dropped; the program would start beside xdotool's short-lived clients and "cannot open
# display".
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$TW_TMP/display" 2>"$TW_TMP/xvfb.log" &
xvfb_pid=$!
wait_for grep -q . "$TW_TMP/display" || { cat "$TW_TMP/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$TW_TMP/display")
unset WAYLAND_DISPLAY G_DEBUG
export GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

TW_INNER=1 timeout 40 dbus-run-session -- bash "$0" "$1" 2>"$TW_TMP/dbus.log" && exit 0
echo "--- session log"
cat "$TW_TMP/dbus.log"
exit 1
