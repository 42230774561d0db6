#!/usr/bin/env bash
# keelfold-server's creates, updates and page views per second on SQLite
# (one instance) and on PostgreSQL (one instance, then two sharing one
# database), in one run of build/bench/server_bench each.
#
#   bench/server_stores.sh [requests-per-phase] [clients] [seconds-per-phase]
#
# Uses the cluster KF_TEST_POSTGRES names, or starts a private one
# (tests/server/postgres.sh) for the run. Everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${KF_SERVER_BENCH:-build/bench/server_bench}
REQUESTS=${1:-2000}
CLIENTS=${2:-8}
SECONDS_EACH=${3:-20}
[ -x "$BENCH" ] || { echo "server_stores: build server_bench first" >&2; exit 2; }

work=$(mktemp -d)
started=""
cleanup() {
  [ -n "$started" ] && tests/server/postgres.sh stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${KF_TEST_POSTGRES:-}" ]; then
  eval "$(tests/server/postgres.sh start "$work/pg")"
  started=1
fi
# A fresh database for one configuration; prints the file holding its DSN.
fresh() {
  local name="kf_bench_$$_$1"
  psql -q "$KF_TEST_POSTGRES" -c "CREATE DATABASE $name" >/dev/null
  echo "$KF_TEST_POSTGRES dbname=$name" > "$work/dsn-$1"   # the later dbname wins
  echo "$work/dsn-$1"
}

echo "== SQLite, one instance"
"$BENCH" "$REQUESTS" "$CLIENTS" "$SECONDS_EACH"
echo "== PostgreSQL, one instance"
"$BENCH" "$REQUESTS" "$CLIENTS" "$SECONDS_EACH" --database-file "$(fresh one)"
echo "== PostgreSQL, two instances"
"$BENCH" "$REQUESTS" "$CLIENTS" "$SECONDS_EACH" --instances 2 --database-file "$(fresh two)"
