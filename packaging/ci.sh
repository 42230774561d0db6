#!/usr/bin/env bash
# The Debian packages, end to end, on this (throwaway, root) machine:
#   built by CPack from the already-built tree in build/, checked by lintian
#   (errors fail, warnings are listed), the desktop entry, the metainfo and
#   the unit validated; installed with apt-get, the installed programs run
#   from their installed paths, a reinstall over itself, a purge that leaves
#   nothing behind but the service's data folder, and an upgrade from an
#   older version.
# Usage: packaging/ci.sh [BUILD]   (default build; tools/setup.sh made it)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ "$(id -u)" -eq 0 ] || { echo "packaging/ci.sh installs packages: run it as root"; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }
export DEBIAN_FRONTEND=noninteractive

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"

say "packages $version from $build"
cmake --build "$build" -j2 --target keelfold keelfold-server keelfold_package_files
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack"; }
app="$build/packages/keelfold_${version}_${arch}.deb"
srv="$build/packages/keelfold-server_${version}_${arch}.deb"
for deb in "$app" "$srv"; do
  [ -f "$deb" ] || fail "no $deb"
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\): /  \1: /p'
done

say "lintian"
# Errors fail the step; warnings and infos are listed for the log.
lintian --fail-on error --info --display-info "$app" "$srv" | tee "$work/lintian.log" ||
  fail "lintian found errors"
echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"

say "clean install"
apt-get install -y --no-install-recommends "./$app" "./$srv" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
dpkg -L keelfold keelfold-server | sort -u >"$work/installed"

say "validators on the installed files"
desktop-file-validate /usr/share/applications/keelfold.desktop
appstreamcli validate --no-net /usr/share/metainfo/app.keelfold.Keelfold.metainfo.xml
systemd-analyze verify /lib/systemd/system/keelfold-server.service
man -w keelfold keelfold-server

say "the installed programs"
[ "$(keelfold --version)" = "keelfold $version" ] || fail "keelfold --version: $(keelfold --version)"
[ "$(keelfold-server --version)" = "keelfold-server $version" ] || fail "keelfold-server --version"
sample="$PWD/$build/sample-home"
[ -f "$sample/Library/Messages/chat.db" ] || "$build/tools/kf-gen-sample" --home "$sample" --messages 2000 --seed 7
HOME="$sample" TMPDIR="$work" keelfold --headless --no-distill >"$work/headless.log" ||
  { cat "$work/headless.log"; fail "keelfold --headless --no-distill"; }
tail -n 3 "$work/headless.log"
keelfold --snapshot "$work/snapshots" >/dev/null
shots=$(find "$work/snapshots" -name '*.png' | wc -l)
[ "$shots" -ge 9 ] || fail "keelfold --snapshot wrote $shots pictures"
echo "snapshot: $shots pictures"

# The service on loopback, answering the release feed from its data folder.
mkdir -m 0700 "$work/data"
printf '{"version": "%s", "url": "https://example.org/download", "notes": "CI"}\n' "$version" >"$work/data/release.json"
keelfold-server --listen 127.0.0.1:0 --data "$work/data" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.1; done
port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/server.log")"
[ -n "$port" ] || { cat "$work/server.log"; fail "keelfold-server did not start"; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/release HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
reply="$(cat <&3)"
exec 3<&-
grep -q '^HTTP/1.1 200' <<<"$reply" && grep -q "\"version\": *\"$version\"" <<<"$reply" ||
  fail "GET /api/release answered: $reply"
kill "$server_pid" && wait "$server_pid" || fail "keelfold-server did not stop cleanly"
server_pid=""
echo "keelfold-server answered /api/release on 127.0.0.1:$port and stopped"

say "started from the application menu"
SCREENSHOT="${KF_MENU_SCREENSHOT:-}" bash packaging/menu_launch_test.sh

say "reinstall over itself"
apt-get install -y --reinstall "./$app" "./$srv" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install --reinstall"; }
keelfold --version >/dev/null

# What the service would have in its data folder (systemd makes it at the
# first start; there is none on this machine).
[ -d /var/lib/private ] && hadPrivate=1 || hadPrivate=0
mkdir -p -m 0700 /var/lib/private/keelfold-server
echo kept >/var/lib/private/keelfold-server/keelfold.db
ln -sfn private/keelfold-server /var/lib/keelfold-server

checkPurged() {
  ! dpkg -s keelfold >/dev/null 2>&1 && ! dpkg -s keelfold-server >/dev/null 2>&1 || fail "still installed"
  local left=0
  while read -r path; do
    # Folders the packages share with the system stay.
    [ -d "$path" ] && continue
    if [ -e "$path" ] || [ -L "$path" ]; then echo "left behind: $path"; left=1; fi
  done <"$work/installed"
  for path in /usr/share/keelfold /usr/share/doc/keelfold /usr/share/doc/keelfold-server \
              /etc/systemd/system/multi-user.target.wants/keelfold-server.service \
              /etc/systemd/system/keelfold-server.service \
              /var/lib/systemd/deb-systemd-helper-enabled/keelfold-server.service.dsh-also \
              /var/lib/systemd/deb-systemd-helper-masked/keelfold-server.service; do
    if [ -e "$path" ] || [ -L "$path" ]; then echo "left behind: $path"; left=1; fi
  done
  [ "$left" -eq 0 ] || fail "the purge left files behind"
  [ "$(cat /var/lib/keelfold-server/keelfold.db)" = kept ] || fail "the purge removed the data folder"
}

say "purge"
apt-get purge -y keelfold keelfold-server >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
checkPurged
echo "nothing left in the installed paths; the data folder /var/lib/keelfold-server is kept"

say "upgrade from an older version"
# The same packages under a lower version number stand in for the previous release.
older="${version}~older"
olderDebs=()
for deb in "$app" "$srv"; do
  rm -rf "$work/unpacked"
  dpkg-deb -R "$deb" "$work/unpacked"
  sed -i "s/^Version: .*/Version: $older/" "$work/unpacked/DEBIAN/control"
  olderDebs+=("$work/$(basename "${deb%%_*}")_${older}_${arch}.deb")
  dpkg-deb --root-owner-group -b "$work/unpacked" "${olderDebs[-1]}" >/dev/null
done
apt-get install -y --no-install-recommends "${olderDebs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install (older)"; }
[ "$(dpkg-query -W -f '${Version}' keelfold)" = "$older" ] || fail "the older keelfold is not installed"
echo "changed by hand: keep me" >>/etc/default/keelfold-server
apt-get install -y --no-install-recommends "./$app" "./$srv" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install (upgrade)"; }
[ "$(dpkg-query -W -f '${Version}' keelfold)" = "$version" ] || fail "keelfold was not upgraded"
[ "$(dpkg-query -W -f '${Version}' keelfold-server)" = "$version" ] || fail "keelfold-server was not upgraded"
grep -q 'keep me' /etc/default/keelfold-server || fail "the upgrade replaced the edited configuration"
keelfold --version >/dev/null && keelfold-server --version >/dev/null
echo "upgraded $older -> $version; the edited configuration file was kept"
apt-get purge -y keelfold keelfold-server >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
checkPurged
rm -rf /var/lib/keelfold-server /var/lib/private/keelfold-server
[ "$hadPrivate" -eq 1 ] || rmdir /var/lib/private
echo "packages: all checks passed"
