#!/usr/bin/env bash
# Fresh Debian machine -> dependencies installed, Keelfold built, and the
# headless build run on a generated sample history. Run it as root, or as
# yourself: then only the package installs go through sudo, and the build
# tree stays yours.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "tools/setup.sh installs packages: run it as root, or install sudo"; exit 1; }
  SUDO="sudo"
fi
$SUDO apt-get update
# shellcheck disable=SC2046
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(grep -v '^#' tools/packages.txt)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2

# A sample user with a Messages history and an address book, all generated.
SAMPLE="${KF_SAMPLE_HOME:-$PWD/build/sample-home}"
if [ ! -f "$SAMPLE/Library/Messages/chat.db" ]; then
  build/tools/kf-gen-sample --home "$SAMPLE" --messages 20000 --seed 7 --wal
fi

have_ollama=""
for c in build/entry/ollama /opt/homebrew/bin/ollama /usr/local/bin/ollama \
         /Applications/Ollama.app/Contents/Resources/ollama /usr/bin/ollama; do
  if [ -x "$c" ]; then have_ollama="$c"; break; fi
done

if [ -n "$have_ollama" ]; then
  HOME="$SAMPLE" build/entry/keelfold --headless --out build/sample-profile.md
else
  HOME="$SAMPLE" build/entry/keelfold --headless --no-distill
  echo
  echo "Stopped after the statistics: Ollama is not installed, so no profile was distilled."
  echo "Install it from https://ollama.com (the official install script puts it in"
  echo "/usr/local/bin/ollama), then run this script again for the whole build."
fi
