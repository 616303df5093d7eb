#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests of the PostgreSQL backend.
#
#   eval "$(scripts/pg-test-server.sh start)"   # sets CHECKIN_PG_URI and CHECKIN_PG_DIR
#   scripts/pg-test-server.sh stop [DIR]        # DIR defaults to $CHECKIN_PG_DIR
#   scripts/pg-test-server.sh halt|resume [DIR] # the server down and up again, same port and data
#
# `start` makes a new cluster in a temporary folder, listening on 127.0.0.1
# only, on a free port, with a random password, and prints the two export
# lines. Nothing outside that folder is touched, so several runs may live side
# by side. The server refuses to run as root; when started as root it runs
# as the unprivileged `postgres` user. `stop` stops the server and removes
# the folder. Any failure exits non-zero with a message on stderr, so CI never
# mistakes a missing server for a skipped suite.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
DB_USER=checkin

die() { echo "pg-test-server: $*" >&2; exit 1; }

# Runs a server program as the owner of the cluster.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    # From / : the caller's folder (often under /root) is closed to postgres.
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {
  [ -x "$PG_BIN/initdb" ] || die "$PG_BIN/initdb fehlt (Paket postgresql installieren)"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "als root gestartet, aber es gibt keinen Benutzer 'postgres'"
  fi
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/checkin-pg.XXXXXX")
  chmod 700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  # Cleans up after a failed start; a started server is stopped with `stop`.
  trap 'as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$dir"' ERR

  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$dir/pw"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pw"
  as_owner "$PG_BIN/initdb" -D "$dir/data" -U "$DB_USER" --pwfile="$dir/pw" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; false; }
  rm -f "$dir/pw"

  # A test server: speed over crash safety.
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF

  local port started=no
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_is_free "$port" || continue
    if as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
         -o "-p $port" start >/dev/null 2>&1; then
      started=yes
      break
    fi
  done
  if [ "$started" != yes ]; then
    cat "$dir/server.log" >&2 2>/dev/null || true
    die "der Server ließ sich nicht starten"
  fi
  trap - ERR
  echo "$port" >"$dir/port"
  echo "export CHECKIN_PG_URI='postgresql://$DB_USER:$password@127.0.0.1:$port/postgres'"
  echo "export CHECKIN_PG_DIR='$dir'"
}

stop() {
  local dir=${1:-${CHECKIN_PG_DIR:-}}
  [ -n "$dir" ] || die "welcher Server? Ordner angeben oder CHECKIN_PG_DIR setzen"
  [ -d "$dir/data" ] || die "'$dir' ist kein Ordner dieses Skripts"
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null \
    || as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

# A server restart as a desk meets it: the folder and the port stay.
halt() {
  local dir=${1:-${CHECKIN_PG_DIR:-}}
  [ -f "$dir/port" ] || die "'$dir' ist kein Ordner dieses Skripts"
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
}

resume() {
  local dir=${1:-${CHECKIN_PG_DIR:-}}
  [ -f "$dir/port" ] || die "'$dir' ist kein Ordner dieses Skripts"
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 -o "-p $(cat "$dir/port")" start >/dev/null
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  halt) halt "${2:-}" ;;
  resume) resume "${2:-}" ;;
  *) die "Aufruf: $0 start|stop|halt|resume [ORDNER]" ;;
esac
