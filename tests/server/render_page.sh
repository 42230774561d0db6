#!/bin/sh
# Renders a page to PNG with headless Chromium, so a person can look at it.
#
#   render_page.sh URL OUT.png [light|dark] [WIDTHxHEIGHT]
#   render_page.sh --sample OUTDIR [BUILD_DIR]
#
# The second form starts keelfold-server from BUILD_DIR (default: build),
# publishes tests/server/sample-profile.md and writes OUTDIR/page-light.png
# (desktop) and OUTDIR/page-dark.png (phone, dark mode); it needs curl and python3.
set -eu

chromium_bin() {
  for c in chromium chromium-browser google-chrome; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return 0; fi
  done
  echo "render_page.sh: no Chromium found (apt-get install chromium)" >&2
  return 1
}

render() {
  url=$1 out=$2 scheme=${3:-light} size=${4:-1024x1400}
  dark=""
  [ "$scheme" = dark ] && dark="--force-dark-mode"
  # --no-sandbox: CI and containers run as root, where the sandbox refuses to start.
  # shellcheck disable=SC2086
  "$(chromium_bin)" --headless=new --no-sandbox --disable-gpu --hide-scrollbars \
    --disable-dev-shm-usage --no-first-run --user-data-dir="$(mktemp -d)" $dark \
    --window-size="$(echo "$size" | tr x ,)" --screenshot="$out" "$url" >/dev/null 2>&1
  [ -s "$out" ] || { echo "render_page.sh: Chromium wrote no $out" >&2; return 1; }
}

if [ "${1:-}" = "--sample" ]; then
  outdir=${2:?usage: render_page.sh --sample OUTDIR [BUILD_DIR]}
  build=${3:-build}
  here=$(cd "$(dirname "$0")" && pwd)
  mkdir -p "$outdir"
  work=$(mktemp -d)
  "$build/server/keelfold-server" --listen 127.0.0.1:0 --data "$work/data" 2>"$work/log" &
  pid=$!
  trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do grep -q 'listening on' "$work/log" && break; sleep 0.05; done
  base=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/log" | head -n 1)
  body=$(python3 -c 'import json,sys; print(json.dumps({"profile": open(sys.argv[1]).read()}))' "$here/sample-profile.md")
  url=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/api/profiles" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
  render "$url" "$outdir/page-light.png" light 1024x2000
  render "$url" "$outdir/page-dark.png" dark 390x1800
  echo "$outdir/page-light.png $outdir/page-dark.png"
  exit 0
fi

[ $# -ge 2 ] || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
render "$@"
