#!/usr/bin/env bash
# Console request rates: wrk against GET /api/version and POST /api/query (a one-row SELECT
# with a bearer token), over HTTP and HTTPS, and TLS handshakes per second (openssl s_time,
# each handshake re-reading the certificate). The node runs on a temporary root and free ports.
#   bash bench/console/run.sh [build/release/src/cmd/vorn-db-server/vorn-db-server] [seconds]
set -euo pipefail
bin=${1:-build/release/src/cmd/vorn-db-server/vorn-db-server}
secs=${2:-10}
bin=$(realpath "$bin")
tmp=$(mktemp -d /tmp/vorn-console-bench-XXXXXX)
node_pid=
cleanup() {
  if [[ -n $node_pid ]]; then kill -TERM "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" 2>/dev/null
start_node() {  # $1: with TLS (1) or not (0)
  local pg http
  pg=$(free_port)
  http=$(free_port)
  {
    echo "root = \"$tmp/data\""
    echo "[listen]"
    echo "pg = \"127.0.0.1:$pg\""
    echo "http = \"127.0.0.1:$http\""
    if [[ $1 == 1 ]]; then
      echo "[tls]"
      echo "cert = \"$tmp/cert.pem\""
      echo "key = \"$tmp/key.pem\""
    fi
  } >"$tmp/vorn-db.toml"
  [[ -f $tmp/data/users.json ]] || echo adminpw | "$bin" -config "$tmp/vorn-db.toml" -reset-admin admin >/dev/null 2>&1
  "$bin" -config "$tmp/vorn-db.toml" 2>"$tmp/stderr" &
  node_pid=$!
  for _ in $(seq 300); do grep -q 'admin console listening' "$tmp/stderr" && break; sleep 0.05; done
  addr=127.0.0.1:$http
}
stop_node() { kill -TERM "$node_pid"; wait "$node_pid" || true; node_pid=; }

cat >"$tmp/query.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"sql":"SELECT * FROM m LIMIT 1","database":"bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("VORN_TOKEN")
LUA

run_set() {  # $1: scheme
  local scheme=$1 token
  token=$(curl -sk -X POST "$scheme://$addr/api/login" -d '{"username":"admin","password":"adminpw"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  curl -sk -H "Authorization: Bearer $token" "$scheme://$addr/api/query" -d '{"sql":"CREATE DATABASE bench"}' >/dev/null
  curl -sk -H "Authorization: Bearer $token" "$scheme://$addr/api/query" \
    -d '{"sql":"CREATE TABLE m (x DOUBLE)","database":"bench"}' >/dev/null
  curl -sk -H "Authorization: Bearer $token" "$scheme://$addr/api/query" \
    -d '{"sql":"INSERT INTO m (entity, ts, x) VALUES ('"'"'a'"'"', 1, 1.5)","database":"bench"}' >/dev/null
  echo "== $scheme GET /api/version (8 threads, 64 connections, ${secs}s)"
  wrk -t8 -c64 -d"${secs}s" --latency "$scheme://$addr/api/version" | grep -E 'Requests/sec|99%|Latency  '
  echo "== $scheme POST /api/query one-row SELECT (8 threads, 64 connections, ${secs}s)"
  VORN_TOKEN=$token wrk -t8 -c64 -d"${secs}s" --latency -s "$tmp/query.lua" "$scheme://$addr/api/query" |
    grep -E 'Requests/sec|99%|Latency  '
}

echo "load before: $(uptime)"
start_node 0
run_set http
stop_node
start_node 1
run_set https
echo "== TLS handshakes (openssl s_time -new, ${secs}s)"
openssl s_time -connect "$addr" -new -time "$secs" 2>/dev/null | grep -E 'connections in|connections/user'
stop_node
echo "load after: $(uptime)"
