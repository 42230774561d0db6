#!/usr/bin/env bash
# Keyboard and screen reader on a private desktop: Xvfb, openbox, trayer, a
# D-Bus session with the AT-SPI accessibility bus, and Qt's bridge on
# (QT_LINUX_ACCESSIBILITY_ALWAYS_ON). In it:
#   1. the widget tests (UI_A11Y_TESTS) on the X server;
#   2. the real application driven by keys alone and read through AT-SPI
#      (WALK, a pyatspi script).
#   a11y_session.sh UI_A11Y_TESTS KEELFOLD WALK
# KF_SCREENSHOT_DIR=DIR keeps pictures of the focus ring in each theme.
# Everything it starts is stopped on the way out. Exit 77 (skipped) when a
# tool is missing.
set -u
tests="$1"
app="$2"
walk="$3"

if [ -z "${KF_A11Y_INSIDE:-}" ]; then
  for tool in Xvfb openbox trayer xdotool xclip dbus-run-session /usr/bin/python3 /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi is not installed"; exit 77; }
  work="$(mktemp -d)"
  xvfb=""
  cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "FAILED: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  # A throwaway user, and a private session bus that ends with the run.
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" KF_A11Y_WORK="$work"
  mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  KF_A11Y_INSIDE=1 dbus-run-session -- bash "$0" "$@"
  exit $?
fi

# Inside the private session bus.
work="$KF_A11Y_WORK"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
       --transparent false --tint 0xcccccc >"$work/trayer.log" 2>&1 &
pids+=($!)
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  sleep 0.1
done
# What a desktop with a screen reader running says.
dbus-send --session --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 QT_QPA_PLATFORM=xcb
export KF_SERVICE_URL="http://127.0.0.1:1"
unset WAYLAND_DISPLAY
for _ in $(seq 50); do xwininfo -root -tree | grep -q '"panel" "trayer"' && break; sleep 0.1; done

"$tests" --gtest_brief=1 || fail "the widget tests failed"
/usr/bin/python3 "$walk" "$app" "$work" || fail "the keyboard walk through the application failed"
echo "1 passed, 0 failed"
