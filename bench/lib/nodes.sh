# The start-up the load scripts share, sourced by them: one temporary directory removed at the
# end, the node (administrator "bench", password "benchpw") and the PostgreSQL 15 peer (the
# same user and password, run as the system user postgres: initdb refuses root), each on a
# free loopback port.
#
#   nodes_init BASE PREFIX   makes $tmp under BASE and removes it (stopping both servers) at exit
#   free_port                prints a free loopback port
#   node_start BIN           writes $tmp/vorn.toml, sets the password and starts the node:
#                            $vport, $vorn_pid, its output in $tmp/vorn.out and $tmp/vorn.err
#   node_restart             stops the node and starts it again on the same root and port
#   peer_start [SETTING...]  initdb and start of the peer ("-c name=value" settings added to
#                            the server's options): $pport, its log in $tmp/pgsock/pg.log
# $pgbin is where the peer's executables are; PGPASSWORD is exported for psql and pgbench.

pgbin=/usr/lib/postgresql/15/bin
vorn_pid=
export PGPASSWORD=benchpw

nodes_cleanup() {
  if [[ -n $vorn_pid ]]; then kill -TERM "$vorn_pid" 2>/dev/null || true; wait "$vorn_pid" 2>/dev/null || true; fi
  if [[ -f $tmp/pg/postmaster.pid ]]; then runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/pg" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}

nodes_init() {
  tmp=$(mktemp -d "$1/$2.XXXXXX")
  chmod 755 "$tmp"
  trap nodes_cleanup EXIT
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (up to 30 s) for the node's listener line in its standard error.
node_wait() {
  for _ in $(seq 600); do grep -q 'pg-wire listening' "$tmp/vorn.err" && return; sleep 0.05; done
  echo "the node did not start: $(tail -5 "$tmp/vorn.err")" >&2
  return 1
}

# The node runs in a session of its own, as pg_ctl starts the peer: where the kernel groups
# processes by session for CPU shares, the node then competes as one group, apart from
# pgbench and the script, as the peer does.
node_start() {
  node_bin=$1
  vport=$(free_port)
  cat >"$tmp/vorn.toml" <<EOF
root = "$tmp/vorn"
[listen]
pg = "127.0.0.1:$vport"
EOF
  printf '%s\n' "$PGPASSWORD" | "$node_bin" -config "$tmp/vorn.toml" -reset-admin bench >/dev/null 2>&1
  setsid "$node_bin" -config "$tmp/vorn.toml" >"$tmp/vorn.out" 2>"$tmp/vorn.err" &
  vorn_pid=$!
  node_wait
}

node_restart() {
  kill -TERM "$vorn_pid"
  wait "$vorn_pid" || true
  : >"$tmp/vorn.err"
  setsid "$node_bin" -config "$tmp/vorn.toml" >"$tmp/vorn.out" 2>"$tmp/vorn.err" &
  vorn_pid=$!
  node_wait
}

peer_start() {
  local opts="-p PORT -c listen_addresses=127.0.0.1 -c unix_socket_directories=$tmp/pgsock" s
  for s in "$@"; do opts+=" $s"; done
  pport=$(free_port)
  opts=${opts/PORT/$pport}
  mkdir -p "$tmp/pg" "$tmp/pgsock"
  chown postgres "$tmp/pg" "$tmp/pgsock"
  printf '%s\n' "$PGPASSWORD" >"$tmp/pwfile"
  chmod 644 "$tmp/pwfile"
  runuser -u postgres -- "$pgbin/initdb" -D "$tmp/pg" -U bench --pwfile="$tmp/pwfile" \
    --auth=scram-sha-256 >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$tmp/pg" -w -l "$tmp/pgsock/pg.log" -o "$opts" start >/dev/null
}
