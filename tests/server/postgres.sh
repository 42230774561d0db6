#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for the tests, on a socket in its own
# folder only (no TCP port, so it never meets another cluster); nothing of
# the machine's own PostgreSQL is touched.
#
#   eval "$(tests/server/postgres.sh start DIR)"   # starts it; exports KF_TEST_POSTGRES (a DSN)
#   tests/server/postgres.sh restart DIR           # as after a crash (immediate stop), same port
#   tests/server/postgres.sh stop DIR              # stops it (immediate) and removes DIR
#
# PostgreSQL refuses to run as root: as root the cluster runs as the
# `postgres` account the package creates.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: postgres.sh start|restart|stop DIR" >&2; exit 2; }
bin=/usr/lib/postgresql/15/bin
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$cmd" in
  start)
    [ -x "$bin/initdb" ] || { echo "postgres.sh: PostgreSQL 15 is not installed ($bin)" >&2; exit 1; }
    mkdir -p "$dir"
    chmod 0777 "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    # fsync stays on: the tests check that acknowledged writes survive.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p 5432 -k $dir -c listen_addresses='' -c max_connections=200" start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    echo "export KF_TEST_POSTGRES='host=$dir port=5432 user=postgres dbname=postgres'"
    echo "export KF_TEST_POSTGRES_DIR=$dir"
    ;;
  restart)
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m immediate restart >/dev/null
    ;;
  stop)
    [ -d "$dir/data" ] && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *) echo "usage: postgres.sh start|restart|stop DIR" >&2; exit 2 ;;
esac
