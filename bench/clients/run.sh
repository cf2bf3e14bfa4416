#!/usr/bin/env bash
# The client matrix: starts the built node on a temporary data root and a free port with TLS
# (a self-signed certificate) and runs, per PostgreSQL client library, the same checks in the
# client's working mode (see the README's Clients section): SCRAM over TLS, a wrong password,
# simple queries, several statements in one query, an error then reuse, cancel,
# LISTEN/NOTIFY, NULL/±Infinity/NaN/int64 limits/bytes/unicode round trips and a 100000-row
# read. Clients: psycopg 3, psycopg2, asyncpg (Debian's python3 packages), pgjdbc (Debian's
# libpostgresql-jdbc-java with default-jdk-headless), node-postgres (npm "pg", installed once
# into bench/clients/node_modules), and pgx when Go is installed.
#
#   bash bench/clients/run.sh [path of vorn-db-server]   # default build/release/...
#
# Prints each client's checks and a summary line per client; exit status 0 when all passed.
# It needs the network once for npm. It takes about a minute, more on a loaded machine, which
# is why it runs from here and not in scripts/test.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=${1:-$repo/build/release/src/cmd/vorn-db-server/vorn-db-server}
[[ -x "$bin" ]] || { echo "clients: no node binary at $bin (build it first)" >&2; exit 2; }

tmp=$(mktemp -d /tmp/vorn-clients.XXXXXX)
node_pid=
cleanup() {
  if [[ -n "$node_pid" ]]; then kill -TERM "$node_pid" 2>/dev/null; wait "$node_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(openssl rand -hex 12)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
cat >"$tmp/vorn-db.toml" <<EOF
root = "$tmp/data"
[listen]
pg = "127.0.0.1:$port"
[tls]
cert = "$tmp/cert.pem"
key = "$tmp/key.pem"
EOF
echo "$password" | "$bin" -config "$tmp/vorn-db.toml" -reset-admin admin 2>/dev/null >/dev/null
mkdir -p "$tmp/data/dbs/clients"
"$bin" -config "$tmp/vorn-db.toml" 2>"$tmp/stderr" >/dev/null &
node_pid=$!
for _ in $(seq 1 3000); do
  grep -q "pg-wire listening:" "$tmp/stderr" 2>/dev/null && break
  kill -0 "$node_pid" 2>/dev/null || { cat "$tmp/stderr" >&2; exit 2; }
  sleep 0.02
done

declare -A result
run_client() {
  local name=$1; shift
  echo "== $name"
  if "$@"; then result[$name]=pass; else result[$name]=FAIL; fi
}
skip() { echo "== $1: skipped ($2)"; result[$1]="skipped ($2)"; }

py=/usr/bin/python3
for driver in psycopg psycopg2 asyncpg; do
  if PYENV_VERSION=system "$py" -c "import $driver" 2>/dev/null; then
    run_client "$driver" env PYENV_VERSION=system "$py" "$here/python_clients.py" "$driver" "$port" "$password"
  else
    skip "$driver" "python3-$driver is not installed"
  fi
done

jar=/usr/share/java/postgresql.jar
if command -v java >/dev/null && [[ -f "$jar" ]]; then
  run_client pgjdbc java -cp "$jar" "$here/JdbcClient.java" "$port" "$password"
else
  skip pgjdbc "default-jdk-headless or libpostgresql-jdbc-java is not installed"
fi

if command -v node >/dev/null && command -v npm >/dev/null; then
  if [[ ! -d "$here/node_modules/pg" ]]; then
    (cd "$here" && npm install --no-save --no-package-lock --silent pg@8 >/dev/null 2>&1)
  fi
  if [[ -d "$here/node_modules/pg" ]]; then
    run_client node-postgres env NODE_PATH="$here/node_modules" node "$here/node_pg.js" "$port" "$password"
  else
    skip node-postgres "npm install pg failed"
  fi
else
  skip node-postgres "node and npm are not installed"
fi

if command -v go >/dev/null; then
  skip pgx "no pgx program in this matrix yet"
else
  skip pgx "Go is not installed"
fi

echo "== summary (load: $(uptime | sed 's/.*load average: //'))"
status=0
for name in psycopg psycopg2 asyncpg pgjdbc node-postgres pgx; do
  echo "$name: ${result[$name]}"
  [[ "${result[$name]}" == FAIL ]] && status=1
done
exit $status
