#!/usr/bin/env bash
# keelfold-server against nginx (Debian nginx-light) serving the same rendered
# page with the same headers, side by side in one run: page views with and
# without keep-alive, 8 and 64 clients (wrk), then a normal client's latency
# while 500 idle and slow connections are held (bench/server_attack).
# Prints requests per second, p50, p99, each server's CPU per request and
# peak memory. Everything runs on 127.0.0.1 and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

SERVER=${KEELFOLD_SERVER:-build/server/keelfold-server}
ATTACK=${KF_ATTACK:-build/bench/server_attack}
SECONDS_EACH=${KF_BENCH_SECONDS:-10}
ATTACKERS=${KF_BENCH_ATTACKERS:-500}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "server_vs_nginx: needs $tool (Debian: wrk, nginx-light, curl)" >&2; exit 2; }
done
[ -x "$SERVER" ] && [ -x "$ATTACK" ] || { echo "server_vs_nginx: build keelfold-server and server_attack first" >&2; exit 2; }

work=$(mktemp -d)
chmod 755 "$work"
kf_pid=""
cleanup() {
  [ -n "$kf_pid" ] && kill "$kf_pid" 2>/dev/null && wait "$kf_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kf_port=$(free_port)
ng_port=$(free_port)

# Both log every request to a file; the load comes from one address, so the
# cap per address is raised above the 64 clients (and their reconnections).
"$SERVER" --listen "127.0.0.1:$kf_port" --data "$work/data" --rate-limit 0 --max-per-address 1000 2>"$work/server.log" &
kf_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" 2>/dev/null && break; sleep 0.05; done

body=$(python3 -c 'import json,sys; print(json.dumps({"profile": open(sys.argv[1]).read()}))' tests/server/sample-profile.md)
id=$(curl -s -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$kf_port/api/profiles" |
     python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
path="/p/$id"

# nginx gets the same bytes and the same headers.
mkdir -p "$work/www/p"
curl -s "http://127.0.0.1:$kf_port$path" -o "$work/www/p/$id"
curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$kf_port$path" -o "$work/www/p/$id.gz"
chmod -R a+rX "$work/www"
headers=$(curl -s -D - -o /dev/null "http://127.0.0.1:$kf_port$path" |
  grep -iE '^(content-security-policy|x-content-type-options|referrer-policy|x-robots-tag|cache-control):' |
  sed -E 's/^([^:]+): (.*)\r$/    add_header \1 "\2" always;/')
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  keepalive_timeout 5;
  server {
    listen 127.0.0.1:$ng_port;
    root $work/www;
    location /p/ {
      default_type "text/html; charset=utf-8";
      gzip_static on;
      gzip_vary on;
$headers
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
ng_pids() { pgrep -P "$(cat "$work/nginx.pid")"; cat "$work/nginx.pid"; }

cpu_ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
peak_kb() { local m=0; for p in "$@"; do m=$((m + $(awk '/VmHWM/ {print $2}' "/proc/$p/status"))); done; echo $m; }
hz=$(getconf CLK_TCK)

# run NAME PORT CONNECTIONS KEEPALIVE PIDS...: one wrk run; prints a row.
run() {
  local name=$1 port=$2 conns=$3 ka=$4
  shift 4
  local extra=()
  [ "$ka" = no ] && extra=(-H 'Connection: close')
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$conns" -d"${SECONDS_EACH}s" --latency -H 'Accept-Encoding: gzip' "${extra[@]}" \
        "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$@")
  local rps p50 p99 reqs errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }')
  printf '%-15s %5s %-10s %10s %9s %9s %12s  %s\n' "$name" "$conns" "$ka" "$rps" "$p50" "$p99" "$cpu_us" "$errors"
}

echo "page $path: $(stat -c %s "$work/www/p/$id") bytes, $(stat -c %s "$work/www/p/$id.gz") gzip; ${SECONDS_EACH} s a run, wrk -t2, Accept-Encoding: gzip"
printf '%-15s %5s %-10s %10s %9s %9s %12s\n' server clients keep-alive req/s p50 p99 "CPU us/req"
for ka in yes no; do
  for conns in 8 64; do
    run keelfold-server "$kf_port" "$conns" "$ka" "$kf_pid"
    # shellcheck disable=SC2046
    run nginx "$ng_port" "$conns" "$ka" $(ng_pids)
  done
done

echo
echo "a normal client (8 connections, keep-alive) while $ATTACKERS idle and slow connections are held:"
printf '%-15s %5s %-10s %10s %9s %9s %12s\n' server clients keep-alive req/s p50 p99 "CPU us/req"
for target in keelfold-server nginx; do
  port=$kf_port
  [ "$target" = nginx ] && port=$ng_port
  "$ATTACK" "$port" "$ATTACKERS" $((SECONDS_EACH + 4)) 10 > "$work/attack.out" &
  attack=$!
  sleep 2
  if [ "$target" = nginx ]; then
    # shellcheck disable=SC2046
    run "$target" "$port" 8 yes $(ng_pids)
  else
    run "$target" "$port" 8 yes "$kf_pid"
  fi
  wait "$attack"
  sed 's/^/    /' "$work/attack.out"
done

echo
# shellcheck disable=SC2046
echo "peak memory: keelfold-server $(peak_kb "$kf_pid") kB; nginx (master and workers) $(peak_kb $(ng_pids)) kB"
