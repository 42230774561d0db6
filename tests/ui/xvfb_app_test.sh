#!/usr/bin/env bash
# The real application on a private X server (Xvfb).
#   xvfb_app_test.sh tray KEELFOLD    with a tray host (trayer): clicking the
#                                     icon opens the panel window
#   xvfb_app_test.sh notray KEELFOLD  without one: the panel lives in an
#                                     ordinary window, and a second start
#                                     brings it forward and exits
# Everything it starts is stopped on the way out. Exit 77 (skipped) when
# Xvfb, trayer or the X tools are missing.
set -u
mode="$1"
app="$2"

need=(Xvfb xdotool xwininfo)
[ "$mode" = tray ] && need+=(trayer)
for tool in "${need[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- application output:"; cat "$work/app.log" 2>/dev/null
  exit 1
}
# Polls `condition` (a command) up to 20 s.
waitFor() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A free display number: Xvfb picks it and writes it to the descriptor.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
waitFor test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

# A throwaway user: nothing of the real one is read or written, and the
# service address is a closed loopback port so nothing leaves the machine.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export KF_SERVICE_URL="http://127.0.0.1:1"
# No session bus: the keyring answers at once that it is not there.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

visiblePanel() { xdotool search --onlyvisible --name '^Keelfold$' 2>/dev/null | head -n1; }
panelShown() { [ -n "$(visiblePanel)" ]; }

if [ "$mode" = tray ]; then
  trayerUp() { xwininfo -root -tree | grep -q '"panel" "trayer"'; }
  # trayer has once failed to map its panel within the wait on a busy CI
  # machine: a fresh start is tried before giving up, and its output is kept
  # for the failure message.
  for attempt in 1 2 3; do
    trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
           --transparent false --tint 0xcccccc >"$work/trayer.log" 2>&1 &
    pids+=($!)
    waitFor trayerUp && break
    kill "$!" 2>/dev/null
    [ "$attempt" -lt 3 ] || fail "trayer did not start: $(cat "$work/trayer.log")"
  done
fi

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

if [ "$mode" = tray ]; then
  # The docked icon is the application's only mapped window before the click.
  iconWindow() { xdotool search --onlyvisible --class keelfold 2>/dev/null | head -n1; }
  iconDocked() { [ -n "$(iconWindow)" ]; }
  waitFor iconDocked || fail "the tray icon did not dock"
  [ -z "$(visiblePanel)" ] || fail "a panel window was open before the click"
  eval "$(xdotool getwindowgeometry --shell "$(iconWindow)")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  waitFor panelShown || fail "clicking the icon opened no panel"
  eval "$(xdotool getwindowgeometry --shell "$(visiblePanel)")"
  [ "$WIDTH" -eq 342 ] || fail "panel is $WIDTH wide"
  [ "$X" -ge 0 ] && [ $((X + WIDTH)) -le 1280 ] && [ "$Y" -ge 0 ] && [ $((Y + HEIGHT)) -le 800 ] ||
    fail "panel at $X,$Y ${WIDTH}x$HEIGHT is not inside the screen"
  echo "tray icon clicked; panel window ${WIDTH}x$HEIGHT at $X,$Y"
else
  waitFor panelShown || fail "no fallback window without a tray"
  eval "$(xdotool getwindowgeometry --shell "$(visiblePanel)")"
  [ "$WIDTH" -eq 340 ] || fail "fallback window is $WIDTH wide"
  # A second start asks the first to come forward, then exits by itself.
  timeout 20 "$app" >"$work/second.log" 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "the second start ended with status $status: $(cat "$work/second.log")"
  count="$(xdotool search --onlyvisible --name '^Keelfold$' | wc -l)"
  [ "$count" -eq 1 ] || fail "$count panel windows after a second start"
  echo "fallback window ${WIDTH}x$HEIGHT; a second start exited with status 0"
fi

# KF_SCREENSHOT=FILE keeps a picture of the screen, to look at by eye.
if [ -n "${KF_SCREENSHOT:-}" ] && command -v import >/dev/null 2>&1; then
  import -window root "$KF_SCREENSHOT"
fi
kill -0 "$app_pid" 2>/dev/null || fail "the application ended on its own"
# A build tree never adds itself to the login items.
[ ! -e "$XDG_CONFIG_HOME/autostart" ] || fail "a login item was written from the build tree"

# Quit from the keyboard: the application stops its work and ends cleanly.
xdotool windowfocus --sync "$(visiblePanel)" 2>/dev/null
xdotool key ctrl+q
appEnded() { ! kill -0 "$app_pid" 2>/dev/null; }
waitFor appEnded || fail "Ctrl+Q did not quit"
wait "$app_pid"
status=$?
[ "$status" -eq 0 ] || fail "quitting ended with status $status"

echo "quit with Ctrl+Q, status 0"
echo "1 passed, 0 failed"
