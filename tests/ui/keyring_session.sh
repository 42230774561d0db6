#!/bin/sh
# Runs a test program on a private D-Bus session with an unlocked
# gnome-keyring in a throwaway home, then takes it all down.
# Exit 77 (skipped) when the keyring or the bus tools are missing.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
HOME="$(mktemp -d)"
export HOME
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
unset DISPLAY WAYLAND_DISPLAY
trap 'rm -rf "$HOME"' EXIT
dbus-run-session -- sh -c '
  printf %s kf-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  "$0" "$@"' "$@"
