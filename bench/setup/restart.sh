#!/usr/bin/env bash
# Time from a settings answer to the first PostgreSQL connection of the restarted node:
#   wizard     from the answer of the first-run wizard's finish to the first psql connection
#              as the administrator it made (an empty data root)
#   listeners  from the answer of PUT /api/listeners (a new PostgreSQL port) to the first psql
#              connection on that port, on an empty root and on a root of 100 databases
# The peer, PostgreSQL 15 in the same run: from `pg_ctl restart` onto a new port to its first
# connection there, with its initial databases and with 100 more.
#
# Usage: bench/setup/restart.sh [-b vorn-db-server] [-n rounds, 5] [-P] (leave the peer out)
# Needs curl and postgresql-client-15; the peer needs postgresql-15 (apt-get install
# postgresql-15; it runs as the system user postgres). Both listen on free loopback ports in
# one temporary directory, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$here/../../build/release/src/cmd/vorn-db-server/vorn-db-server
rounds=5
peer=1
while getopts "b:n:P" o; do
  case $o in
    b) bin=$OPTARG ;;
    n) rounds=$OPTARG ;;
    P) peer=0 ;;
    *) exit 2 ;;
  esac
done
pgbin=/usr/lib/postgresql/15/bin
tmp=$(mktemp -d /tmp/vorn-restart-bench.XXXXXX)
chmod 755 "$tmp"
node_pid=
cleanup() {
  [[ -n $node_pid ]] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  if [[ -f $tmp/pg/postmaster.pid ]]; then runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/pg" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
# Milliseconds from $1 (ns) until psql connects with the conninfo $2 and runs the statement $3.
until_connect() {
  local start=$1
  until PGCONNECT_TIMEOUT=2 psql -X -q -t -c "$3" "$2" >/dev/null 2>&1; do sleep 0.002; done
  echo $((($(now_ns) - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load: $(uptime)"
# ---- the node ---------------------------------------------------------------------------------
export PGPASSWORD=bench-pw
conf=$tmp/etc/vorn-db.toml
wizard=$(free_port) pg=$(free_port) http=$(free_port)
"$bin" -config "$conf" -setup-listen "127.0.0.1:$wizard" 2>"$tmp/node.err" &
node_pid=$!
until curl -sf "http://127.0.0.1:$wizard/api/setup/version" >/dev/null; do sleep 0.01; done
curl -sf -X POST "http://127.0.0.1:$wizard/api/setup/finish" \
  -d "{\"root\":\"$tmp/data\",\"pg\":\"127.0.0.1:$pg\",\"http\":\"127.0.0.1:$http\",\"admin_user\":\"bench\",\"admin_password\":\"$PGPASSWORD\"}" >/dev/null
t0=$(now_ns)
ms=$(until_connect "$t0" "host=127.0.0.1 port=$pg user=bench sslmode=disable" "SHOW USERS")
echo "node wizard finish -> first connection: $ms ms"
until curl -sf "http://127.0.0.1:$http/api/version" >/dev/null; do sleep 0.01; done
token=$(curl -sf -X POST "http://127.0.0.1:$http/api/login" -d "{\"username\":\"bench\",\"password\":\"$PGPASSWORD\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

node_move() {  # one listener move; prints the milliseconds
  local next
  next=$(free_port)
  curl -sf -X PUT -H "Authorization: Bearer $token" "http://127.0.0.1:$http/api/listeners" \
    -d "{\"pg\":\"127.0.0.1:$next\",\"http\":\"127.0.0.1:$http\"}" >/dev/null
  local start
  start=$(now_ns)
  until_connect "$start" "host=127.0.0.1 port=$next user=bench sslmode=disable" "SHOW USERS"
  echo "$next" >"$tmp/pg.port"  # rounds run in subshells
  # The console is back too before the next round.
  until curl -sf "http://127.0.0.1:$http/api/version" >/dev/null; do sleep 0.01; done
}
for label in empty 100dbs; do
  if [[ $label == 100dbs ]]; then
    for i in $(seq 1 100); do
      psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pg user=bench sslmode=disable" -c "CREATE DATABASE d$i" >/dev/null
      psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pg user=bench dbname=d$i sslmode=disable" \
        -c "CREATE TABLE m (v float64)" -c "INSERT INTO m (entity, ts, v) VALUES ('e', 1, 1)" >/dev/null
    done
  fi
  all=$(for r in $(seq 1 "$rounds"); do node_move; pg=$(cat "$tmp/pg.port"); done)
  pg=$(cat "$tmp/pg.port")
  echo "node listeners PUT answer -> first connection on the new port ($label root): median $(median <<<"$all") ms of $(tr '\n' ' ' <<<"$all")"
done

# ---- the peer ---------------------------------------------------------------------------------
if ((peer)) && [[ -x $pgbin/pg_ctl ]]; then
  port=$(free_port)
  mkdir -p "$tmp/pg" "$tmp/pgsock"
  chown postgres "$tmp/pg" "$tmp/pgsock"
  printf '%s\n' "$PGPASSWORD" >"$tmp/pwfile"
  chmod 644 "$tmp/pwfile"
  runuser -u postgres -- "$pgbin/initdb" -D "$tmp/pg" -U bench --pwfile="$tmp/pwfile" --auth=scram-sha-256 >/dev/null
  pg_opts() { echo "-p $1 -c listen_addresses=127.0.0.1 -c unix_socket_directories=$tmp/pgsock"; }
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/pg" -w -l "$tmp/pgsock/pg.log" -o "$(pg_opts "$port")" start >/dev/null
  peer_move() {
    local next start
    next=$(free_port)
    start=$(now_ns)
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/pg" -m fast -t 180 -l "$tmp/pgsock/pg.log" -o "$(pg_opts "$next")" restart >/dev/null
    until_connect "$start" "host=127.0.0.1 port=$next user=bench dbname=postgres sslmode=disable" "SELECT 1"
    echo "$next" >"$tmp/peer.port"
  }
  for label in initial 100dbs; do
    if [[ $label == 100dbs ]]; then
      for i in $(seq 1 100); do
        psql -X -q "host=127.0.0.1 port=$port user=bench dbname=postgres sslmode=disable" -c "CREATE DATABASE d$i" \
          >/dev/null
      done
    fi
    all=$(for r in $(seq 1 "$rounds"); do peer_move; port=$(cat "$tmp/peer.port"); done)
    port=$(cat "$tmp/peer.port")
    echo "peer pg_ctl restart -> first connection on the new port ($label): median $(median <<<"$all") ms of $(tr '\n' ' ' <<<"$all")"
  done
fi
echo "load: $(uptime)"
