#!/usr/bin/env bash
# The installed application started the way a desktop's menu starts it
# (gtk-launch on its desktop entry), on a private X server with a tray host:
#   - its icon docks in the tray, and a click opens the panel;
#   - its windows carry the WM_CLASS that the entry's StartupWMClass names;
#   - it adds the login item once, pointing at the installed program.
# SCREENSHOT=FILE keeps a picture of the screen with the panel open.
# Everything it starts is stopped on the way out.
set -u
entry=/usr/share/applications/keelfold.desktop

for tool in Xvfb trayer xdotool xwininfo xprop gtk-launch; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAILED: $tool is not installed"; exit 1; }
done
[ -f "$entry" ] || { echo "FAILED: $entry is not installed"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
waitFor() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
waitFor test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

# A throwaway user whose service address is a closed loopback port.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export KF_SERVICE_URL="http://127.0.0.1:1"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

trayerUp() { xwininfo -root -tree | grep -q '"panel" "trayer"'; }
for attempt in 1 2 3; do
  trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
         --transparent false --tint 0xcccccc >"$work/trayer.log" 2>&1 &
  pids+=($!)
  waitFor trayerUp && break
  kill "$!" 2>/dev/null
  [ "$attempt" -lt 3 ] || fail "trayer did not start: $(cat "$work/trayer.log")"
done

# The menu's way in: the desktop-file id, found through XDG_DATA_DIRS.
gtk-launch keelfold >"$work/launch.log" 2>&1 || fail "gtk-launch: $(cat "$work/launch.log")"

iconWindow() { xdotool search --onlyvisible --class keelfold 2>/dev/null | head -n1; }
iconDocked() { [ -n "$(iconWindow)" ]; }
waitFor iconDocked || fail "the tray icon did not dock"
eval "$(xdotool getwindowgeometry --shell "$(iconWindow)")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
panel() { xdotool search --onlyvisible --name '^Keelfold$' 2>/dev/null | head -n1; }
panelShown() { [ -n "$(panel)" ]; }
waitFor panelShown || fail "clicking the tray icon opened no panel"
app_pid="$(xdotool getwindowpid "$(panel)")"
[ "$(readlink "/proc/$app_pid/exe")" = /usr/bin/keelfold ] || fail "the entry started $(readlink "/proc/$app_pid/exe")"

wmClass="$(xprop -id "$(panel)" WM_CLASS | sed -n 's/.*= "\([^"]*\)", "\([^"]*\)"/\2/p')"
startupClass="$(sed -n 's/^StartupWMClass=//p' "$entry")"
[ -n "$wmClass" ] && [ "$wmClass" = "$startupClass" ] ||
  fail "the panel's WM_CLASS class is \"$wmClass\", the entry's StartupWMClass \"$startupClass\""

if [ -n "${SCREENSHOT:-}" ] && command -v import >/dev/null 2>&1; then
  import -window root "$SCREENSHOT"
fi

login="$XDG_CONFIG_HOME/autostart/keelfold.desktop"
waitFor test -f "$login" || fail "no login item at $login"
grep -qx 'Exec="/usr/bin/keelfold"' "$login" || fail "the login item does not start /usr/bin/keelfold: $(cat "$login")"

xdotool windowfocus --sync "$(panel)" 2>/dev/null
xdotool key ctrl+q
appEnded() { ! kill -0 "$app_pid" 2>/dev/null; }
waitFor appEnded || fail "Ctrl+Q did not quit"
app_pid=""
echo "started from the menu entry; tray icon docked, panel opened (WM_CLASS $wmClass), login item $login; quit"
