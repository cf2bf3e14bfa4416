#!/usr/bin/env bash
# Load benchmarks of the node's PostgreSQL front door, driven by pgbench and psql over
# loopback, with PostgreSQL 15 measured in the same run as the peer:
#   insert    single-row INSERT into a time-series table (random entity of 10,000, recent
#             timestamps), strict durability, 1 and 8 clients
#   relaxed   the same with relaxed durability (the peer with synchronous_commit off)
#   latest    latest value of one entity (a primary-key point read on the peer), 8 clients
#   point     statement overhead on a folded table of POINT_ENTITIES entities (10,000) x
#             POINT_ROWS rows (1,000): the latest value of one entity (the peer's primary-key
#             read) and count(*) of one entity (the peer counts through its (entity, ts) index),
#             -M simple and -M prepared, 1, 8 and 64 clients: TPS and p99 latency
#   stream    SELECT * of many rows through psql into /dev/null: MB/s, rows/s and the
#             server's resident memory before, at its peak and after; then through pg_drain
#             (built with the benchmarks), which only frames the rows, three runs each
#   kv        a key/value table of 100,000 keys beside a PostgreSQL table with a text
#             primary key: SET (the peer's INSERT ... ON CONFLICT DO UPDATE), strict
#             durability, 8 clients, with the node's fsyncs counted; GET by key (the peer's
#             primary-key read), 8 clients; the collected scan of the keys (server-side
#             time) and SELECT * of the keys streamed through psql
#   rowsins, rowsupd, rowsbulk, rowsread   rows tables (see their sections below)
#   rowsfeed, rowsorder, rowsuniq   rows reads through the side indexes (their section below;
#             not run by default: each loads 1,000,000 rows into both servers)
#   rowssnap  SNAPSHOT and RESTORE of the rows-read table (its section below; not run by default)
# pgbench runs each case in the simple protocol (values drawn by pgbench variables) and in the
# extended one (-M extended and -M prepared, literal values: the node refuses bind parameters);
# each run reports TPS and the p99 latency of its per-transaction log.
#
# Usage: bench/pg/run.sh [-b vorn-db-server] [-T seconds per case] [-r streamed rows]
#                        [-c cases, comma-separated] [-d base directory of the data, /tmp]
#                        [-R rows of the rows-read table] [-P] (leave the PostgreSQL peer out)
#                        [-F] (the peer runs first in each pgbench pair, to alternate runs)
# Defaults: build/release/src/cmd/vorn-db-server/vorn-db-server, 10 s, 10000000 rows (both),
# insert,relaxed,latest,stream,kv,rowsins,rowsupd,rowsbulk,rowsatomic,rowsvacuum,rowsread (point runs when named). Needs postgresql-client-15 (pgbench, psql) and, for the
# peer, the server: apt-get install postgresql-15 (not in scripts/install-deps: only this
# script uses it); strace, when installed, counts the node's fsyncs. The peer runs as the
# system user postgres (initdb refuses root). Everything lives in one temporary directory that
# is removed at the end; both servers listen on free loopback ports.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=$repo/build/release/src/cmd/vorn-db-server/vorn-db-server
secs=10
rows=10000000
cases=insert,relaxed,latest,stream,kv,rowsins,rowsupd,rowsbulk,rowsatomic,rowsvacuum,rowsread
peer=1
point_entities=${POINT_ENTITIES:-10000}
point_rows=${POINT_ROWS:-1000}
base=/tmp
rrows=10000000
peer_first=0
while getopts "b:T:r:c:d:R:PF" o; do
  case $o in
    b) bin=$OPTARG ;;
    T) secs=$OPTARG ;;
    r) rows=$OPTARG ;;
    c) cases=$OPTARG ;;
    d) base=$OPTARG ;;
    R) rrows=$OPTARG ;;
    P) peer=0 ;;
    F) peer_first=1 ;;
    *) sed -n '2,33p' "$0"; exit 2 ;;
  esac
done
[[ -x $bin ]] || { echo "no executable at $bin (build it, or pass -b)" >&2; exit 1; }
. "$here/../lib/nodes.sh"
if ((peer)) && [[ ! -x $pgbin/postgres ]]; then
  echo "PostgreSQL 15 is not installed (apt-get install postgresql-15), or pass -P" >&2
  exit 1
fi
want() { [[ ,$cases, == *",$1,"* ]]; }

nodes_init "$base" vorn-pgbench

# ---- the node -------------------------------------------------------------------------------
node_start "$bin"
vsql() { psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$vport user=bench dbname=$1 sslmode=disable" "${@:2}"; }
vsql bench -c "CREATE DATABASE tsdb"
vsql tsdb -c "CREATE TABLE m (v DOUBLE)"

# ---- the peer -------------------------------------------------------------------------------
if ((peer)); then
  peer_start "-c max_connections=80" "-c shared_buffers=512MB"
  psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pport user=bench dbname=postgres" \
    -c "CREATE TABLE m (entity text, ts bigint, v double precision)" \
    -c "CREATE INDEX m_entity_ts ON m (entity, ts)" \
    -c "CREATE TABLE m_latest (entity text PRIMARY KEY, ts bigint, v double precision)"
fi
psql_peer() { psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pport user=bench dbname=postgres" "$@"; }

# ---- pgbench --------------------------------------------------------------------------------
# tps of one pgbench run: target (vorn|pg), mode, clients, script file.
tps() {
  local target=$1 mode=$2 clients=$3 script=$4 port db out
  if [[ $target == vorn ]]; then port=$vport db=tsdb; else port=$pport db=postgres; fi
  out=$(pgbench -n -M "$mode" -f "$script" -c "$clients" -j "$clients" -T "$secs" \
    -h 127.0.0.1 -p "$port" -U bench "$db" 2>&1) || { echo "pgbench failed on $target: $out" >&2; echo 0; return; }
  if ! grep -q 'number of failed transactions: 0 ' <<<"$out"; then
    echo "pgbench on $target had failures: $out" >&2
  fi
  sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$out" | head -1
}

report() {  # name, vorn tps, peer tps
  if ((peer)); then
    awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-44s vorn %10.0f   postgres %10.0f   ratio %5.2f\n", n, a, b, (b > 0 ? a / b : 0) }'
  else
    awk -v n="$1" -v a="$2" 'BEGIN { printf "%-44s vorn %10.0f\n", n, a }'
  fi
}

# TPS and p99 latency (ms) of one pgbench run, from its per-transaction log: port, database,
# mode, clients, then pgbench's script arguments; prints "tps p99".
pgbench_p99() {
  local port=$1 db=$2 mode=$3 clients=$4 out logs t p99
  logs=$(mktemp -d "$tmp/pglog.XXXXXX")
  out=$(cd "$logs" && pgbench -n -M "$mode" "${@:5}" -c "$clients" -j "$clients" -T "$secs" -l \
    -h 127.0.0.1 -p "$port" -U bench "$db" 2>&1) || { echo "pgbench failed on port $port: $out" >&2; echo "0 0"; rm -rf "$logs"; return; }
  grep -q 'number of failed transactions: 0 ' <<<"$out" || echo "pgbench on port $port had failures: $out" >&2
  t=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$out" | head -1)
  # The third field of each log line is the transaction's latency in microseconds.
  p99=$(cat "$logs"/pgbench_log.* | awk '{ print $3 }' | sort -n |
    awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
  rm -rf "$logs"
  echo "$t $p99"
}
# The same for one script: target (vorn|pg), mode, clients, script file.
tps_p99() {
  local port=$vport db=tsdb
  [[ $1 == pg ]] && port=$pport db=postgres
  pgbench_p99 "$port" "$db" "$2" "$3" -f "$4"
}
report_p99() {  # name, vorn tps, vorn p99, peer tps, peer p99
  report "$1" "$2" "$4"
  if ((peer)); then echo "    p99 latency: vorn $3 ms, postgres $5 ms"; else echo "    p99 latency: vorn $3 ms"; fi
}

run_case() {  # name, clients, simple script, literal script
  local name=$1 clients=$2 simple=$3 literal=$4 mode script v vp p pp
  for mode in simple extended prepared; do
    script=$simple
    [[ $mode != simple ]] && script=$literal
    p=0 pp=0
    ((peer && peer_first)) && read -r p pp <<<"$(tps_p99 pg "$mode" "$clients" "$tmp/$script.pg.sql")"
    read -r v vp <<<"$(tps_p99 vorn "$mode" "$clients" "$tmp/$script.vorn.sql")"
    ((peer && !peer_first)) && read -r p pp <<<"$(tps_p99 pg "$mode" "$clients" "$tmp/$script.pg.sql")"
    report_p99 "$name, $clients clients, -M $mode" "$v" "$vp" "$p" "$pp"
  done
}

now_ms=$(($(date +%s) * 1000))
cat >"$tmp/ins.vorn.sql" <<EOF
\set e random(1, 10000)
\set t random($((now_ms - 86400000)), $now_ms)
INSERT INTO m (entity, ts, v) VALUES ('e:e', :t, :e);
EOF
cp "$tmp/ins.vorn.sql" "$tmp/ins.pg.sql"
echo "INSERT INTO m (entity, ts, v) VALUES ('lit', $now_ms, 1.5);" >"$tmp/insl.vorn.sql"
cp "$tmp/insl.vorn.sql" "$tmp/insl.pg.sql"

if want insert; then
  echo "== single-row INSERT, strict durability (node: $(vsql tsdb -At -c 'SHOW DURABILITY' 2>/dev/null || echo '?'))"
  run_case "INSERT" 1 ins insl
  run_case "INSERT" 8 ins insl
fi

if want relaxed; then
  # The same INSERTs without waiting for the disk: the front door's own ceiling.
  echo "== single-row INSERT, relaxed durability (peer: synchronous_commit off)"
  if vsql tsdb -c "ALTER DATABASE SET DURABILITY RELAXED" 2>/dev/null; then
    ((peer)) && psql_peer -c "ALTER DATABASE postgres SET synchronous_commit = off"
    run_case "INSERT relaxed" 1 ins insl
    run_case "INSERT relaxed" 8 ins insl
    vsql tsdb -c "ALTER DATABASE SET DURABILITY STRICT"
    ((peer)) && psql_peer -c "ALTER DATABASE postgres SET synchronous_commit = on"
  else
    echo "skipped: this build cannot change a database's durability"
  fi
fi

select_works() { vsql tsdb -At -c "SELECT * FROM m LIMIT 1" >/dev/null 2>&1; }

if want latest; then
  echo "== latest value of one entity"
  if select_works; then
    # 10,000 entities with a few values each (the INSERT case may have added more).
    python3 - "$now_ms" >"$tmp/seed.sql" <<'EOF'
import sys
now = int(sys.argv[1])
for step in range(5):
    vals = ", ".join(f"('e{e}', {now - 5000 + step * 1000}, {e + step})" for e in range(1, 10001))
    print(f"INSERT INTO m (entity, ts, v) VALUES {vals};")
EOF
    vsql tsdb -f "$tmp/seed.sql" >/dev/null
    printf '\\set e random(1, 10000)\nSELECT * FROM m WHERE entity = '"'"'e:e'"'"' LATEST ON ts PARTITION BY entity;\n' >"$tmp/lat.vorn.sql"
    printf "SELECT * FROM m WHERE entity = 'e42' LATEST ON ts PARTITION BY entity;\n" >"$tmp/latl.vorn.sql"
    if ((peer)); then
      psql_peer -c "INSERT INTO m_latest SELECT 'e' || g, $now_ms, g FROM generate_series(1, 10000) g"
      printf '\\set e random(1, 10000)\nSELECT * FROM m_latest WHERE entity = '"'"'e:e'"'"';\n' >"$tmp/lat.pg.sql"
      printf "SELECT * FROM m_latest WHERE entity = 'e42';\n" >"$tmp/latl.pg.sql"
    fi
    run_case "latest value point read" 8 lat latl
  else
    echo "skipped: this build answers no SELECT on time-series tables"
  fi
fi

if want point; then
  echo "== statement overhead: $point_entities entities x $point_rows rows, folded"
  vsql tsdb -c "CREATE TABLE pt (v DOUBLE)"
  python3 - "$now_ms" "$point_entities" "$point_rows" <<'PY' | vsql tsdb -f - >/dev/null
import sys
now, ents, rows = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
per = max(1, 10000 // ents)  # about 10,000 rows per statement, time-major
for s0 in range(0, rows, per):
    vals = []
    for s in range(s0, min(rows, s0 + per)):
        vals.extend(f"('e{e}', {now - (rows - s) * 1000}, {e + s})" for e in range(1, ents + 1))
    print("INSERT INTO pt (entity, ts, v) VALUES " + ", ".join(vals) + ";")
PY
  vsql tsdb -c "CHECKPOINT"
  if ((peer)); then
    psql_peer -c "CREATE TABLE pt (entity text, ts bigint, v double precision)" \
      -c "INSERT INTO pt SELECT 'e' || e, $now_ms - ($point_rows - s) * 1000, e + s FROM generate_series(1, $point_entities) e, generate_series(0, $point_rows - 1) s" \
      -c "CREATE INDEX pt_entity_ts ON pt (entity, ts)" \
      -c "CREATE TABLE pt_latest (entity text PRIMARY KEY, ts bigint, v double precision)" \
      -c "INSERT INTO pt_latest SELECT DISTINCT ON (entity) entity, ts, v FROM pt ORDER BY entity, ts DESC" \
      -c "VACUUM ANALYZE"
  fi
  pick="\\set e random(1, $point_entities)"
  printf '%s\nSELECT * FROM pt WHERE entity = '"'"'e:e'"'"' LATEST ON ts PARTITION BY entity;\n' "$pick" >"$tmp/ptlat.vorn.sql"
  printf '%s\nSELECT * FROM pt_latest WHERE entity = '"'"'e:e'"'"';\n' "$pick" >"$tmp/ptlat.pg.sql"
  printf '%s\nSELECT count(*) FROM pt WHERE entity = '"'"'e:e'"'"';\n' "$pick" >"$tmp/ptcnt.vorn.sql"
  cp "$tmp/ptcnt.vorn.sql" "$tmp/ptcnt.pg.sql"
  echo "SELECT * FROM pt WHERE entity = 'e42' LATEST ON ts PARTITION BY entity;" >"$tmp/ptlatl.vorn.sql"
  echo "SELECT * FROM pt_latest WHERE entity = 'e42';" >"$tmp/ptlatl.pg.sql"
  echo "SELECT count(*) FROM pt WHERE entity = 'e42';" >"$tmp/ptcntl.vorn.sql"
  cp "$tmp/ptcntl.vorn.sql" "$tmp/ptcntl.pg.sql"
  for q in "ptlat latest value" "ptcnt count(*) of one entity"; do
    read -r script label <<<"$q"
    for mode in simple prepared; do
      s=$script
      [[ $mode == prepared ]] && s=${script}l
      for clients in 1 8 64; do
        read -r v vp <<<"$(tps_p99 vorn "$mode" "$clients" "$tmp/$s.vorn.sql")"
        p=0 pp=0
        ((peer)) && read -r p pp <<<"$(tps_p99 pg "$mode" "$clients" "$tmp/$s.pg.sql")"
        report_p99 "$label, $clients clients, -M $mode" "$v" "$vp" "$p" "$pp"
      done
    done
  done
fi

# Resident memory of a process in KiB: anonymous (heap, stacks) and file-backed (mapped pack
# files, which the page cache holds anyway), as "anon file".
rss_kb() {
  if [[ -n $1 ]]; then awk '/^RssAnon/ { a = $2 } /^RssFile/ { f = $2 } END { print a + 0, f + 0 }' "/proc/$1/status"; else echo 0 0; fi
}

# Streams SELECT * through psql into /dev/null while sampling the server's resident memory.
stream_one() {  # label, server pid (empty: no memory figures), psql connection string, table
  local label=$1 pid=$2 conn=$3 table=$4 t0 t1 bytes n a f
  local -a before after
  read -r -a before <<<"$(rss_kb "$pid")"
  local peakA=${before[0]} peakF=${before[1]}
  t0=$(date +%s.%N)
  psql -X -q -A -t "$conn" -c "SELECT * FROM $table" >"$tmp/stream.out" &
  local cpid=$!
  while kill -0 "$cpid" 2>/dev/null; do
    read -r a f <<<"$(rss_kb "$pid")"
    ((a > peakA)) && peakA=$a
    ((f > peakF)) && peakF=$f
    sleep 0.2
  done
  wait "$cpid"
  t1=$(date +%s.%N)
  bytes=$(stat -c %s "$tmp/stream.out")
  n=$(wc -l <"$tmp/stream.out")
  rm -f "$tmp/stream.out"
  read -r -a after <<<"$(rss_kb "$pid")"
  awk -v l="$label" -v n="$n" -v b="$bytes" -v t="$(echo "$t1 - $t0" | bc)" \
    -v a0="${before[0]}" -v ap="$peakA" -v a1="${after[0]}" -v f0="${before[1]}" -v fp="$peakF" -v f1="${after[1]}" -v mem="${pid:+1}" \
    'BEGIN { printf "%-10s %d rows in %.1f s: %.0f rows/s, %.1f MB/s of text", l, n, t, n / t, b / t / 1048576
             if (mem) printf "; server RSS anon %d/%d/%d MiB, file-backed %d/%d/%d MiB (before/peak/after)", a0 / 1024, ap / 1024, a1 / 1024, f0 / 1024, fp / 1024, f1 / 1024
             printf "\n" }'
}

drain=$repo/build/release/bench/pg/pg_drain

# Runs pg_drain while sampling the server's resident memory: label, pid (may be empty),
# connection string, query.
drain_one() {
  local label=$1 pid=$2 conn=$3 query=$4 a f
  local -a before after
  read -r -a before <<<"$(rss_kb "$pid")"
  local peakA=${before[0]}
  "$drain" "$conn" "$query" >"$tmp/drain.out" &
  local cpid=$!
  while kill -0 "$cpid" 2>/dev/null; do
    read -r a f <<<"$(rss_kb "$pid")"
    ((a > peakA)) && peakA=$a
    sleep 0.2
  done
  wait "$cpid" || { echo "pg_drain failed on $label: $(cat "$tmp/drain.out")"; return; }
  read -r -a after <<<"$(rss_kb "$pid")"
  awk -v l="$label" -v a0="${before[0]}" -v ap="$peakA" -v a1="${after[0]}" -v mem="${pid:+1}" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
    END { printf "%-10s %d rows in %.1f s: %.0f rows/s, %.1f MB/s", l, v["rows"], v["seconds"], v["rows_per_s"], v["bytes"] / v["seconds"] / 1048576
          if (mem) printf "; server RSS anon %d/%d/%d MiB (before/peak/after)", a0 / 1024, ap / 1024, a1 / 1024
          printf "\n" }' "$tmp/drain.out"
}

# Seconds of the fastest of 3 runs of a query through pg_drain: connection string, query.
best_secs() {
  "$drain" "$1" "$2" 3 | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' | sort -g | head -1
}

if want stream; then
  echo "== streamed SELECT * of $rows rows through psql into /dev/null"
  if select_works; then
    vsql tsdb -c "CREATE TABLE s (v DOUBLE, n BIGINT)"
    # 1,000 entities reporting together, in time order, 10 timestamps per statement.
    python3 - "$rows" "$now_ms" <<'EOF' | vsql tsdb -f - >/dev/null
import sys
rows, now = int(sys.argv[1]), int(sys.argv[2])
ents = 1000
steps = rows // ents
start = now - steps * 1000
for s0 in range(0, steps, 10):
    vals = []
    for s in range(s0, min(s0 + 10, steps)):
        ts = start + s * 1000
        vals.extend(f"('dev{e}', {ts}, {e * 0.5 + s}, {s})" for e in range(ents))
    print("INSERT INTO s (entity, ts, v, n) VALUES " + ", ".join(vals) + ";")
EOF
    stream_one vorn "$vorn_pid" "host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable" s
    if ((peer)); then
      psql_peer -c "CREATE TABLE s AS SELECT 'dev' || (g % 1000) AS entity, $now_ms - ($rows / 1000 - g / 1000) * 1000 AS ts, (g % 1000) * 0.5 + g / 1000 AS v, (g / 1000)::bigint AS n FROM generate_series(0, $rows - 1) g"
      # The peer answers from a backend process of its own: no memory figure for it.
      stream_one postgres "" "host=127.0.0.1 port=$pport user=bench dbname=postgres" s
    fi
    if [[ -x $drain ]]; then
      # What each server streams when the client only frames the messages (psql keeps them).
      echo "-- the same SELECT * through pg_drain, three runs each"
      for _ in 1 2 3; do
        drain_one vorn "$vorn_pid" "host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable" "SELECT * FROM s"
        ((peer)) && drain_one postgres "" "host=127.0.0.1 port=$pport user=bench dbname=postgres" "SELECT * FROM s"
      done
    fi
  else
    echo "skipped: this build answers no SELECT on time-series tables"
  fi
fi

# The node's fsync and fdatasync calls during one pgbench run, counted by strace attached to
# every thread (which slows the node: the figure is fsyncs per transaction, not a rate):
# prints "<fsyncs> fsyncs for <transactions> transactions", or "?" without strace.
fsyncs_during() {  # pgbench arguments...
  if ! command -v strace >/dev/null; then echo "?"; return; fi
  strace -f -c -e trace=fsync,fdatasync -p "$vorn_pid" -o "$tmp/strace.out" 2>/dev/null &
  local spid=$! out
  sleep 0.5
  out=$(pgbench "$@" 2>&1) || true
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  awk -v tx="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")" \
    '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { printf "%d fsyncs for %d transactions\n", n, tx }' "$tmp/strace.out"
}

if want kv; then
  echo "== key/value table of 100,000 keys (peer: a table with a text primary key)"
  vsql tsdb -c "CREATE KV TABLE kv (owner text, n int)"
  ((peer)) && psql_peer -c "CREATE TABLE kv (key text PRIMARY KEY, owner text, n bigint)"
  python3 - <<'EOF' | vsql tsdb -f - >/dev/null
for lo in range(1, 100001, 1000):
    vals = ", ".join(f"('k{k}', 'owner{k % 97}', {k})" for k in range(lo, lo + 1000))
    print(f"INSERT INTO kv (key, owner, n) VALUES {vals};")
EOF
  ((peer)) && psql_peer -c "INSERT INTO kv SELECT 'k' || g, 'owner' || (g % 97), g FROM generate_series(1, 100000) g"
  upsert="ON CONFLICT (key) DO UPDATE SET owner = EXCLUDED.owner, n = EXCLUDED.n"
  printf '\\set k random(1, 100000)\nINSERT INTO kv (key, owner, n) VALUES ('"'"'k:k'"'"', '"'"'o'"'"', :k);\n' >"$tmp/kvset.vorn.sql"
  printf '\\set k random(1, 100000)\nINSERT INTO kv (key, owner, n) VALUES ('"'"'k:k'"'"', '"'"'o'"'"', :k) %s;\n' "$upsert" >"$tmp/kvset.pg.sql"
  echo "INSERT INTO kv (key, owner, n) VALUES ('k42', 'o', 42);" >"$tmp/kvsetl.vorn.sql"
  echo "INSERT INTO kv (key, owner, n) VALUES ('k42', 'o', 42) $upsert;" >"$tmp/kvsetl.pg.sql"
  printf '\\set k random(1, 100000)\nSELECT * FROM kv WHERE key = '"'"'k:k'"'"';\n' >"$tmp/kvget.vorn.sql"
  cp "$tmp/kvget.vorn.sql" "$tmp/kvget.pg.sql"
  echo "SELECT * FROM kv WHERE key = 'k42';" >"$tmp/kvgetl.vorn.sql"
  cp "$tmp/kvgetl.vorn.sql" "$tmp/kvgetl.pg.sql"
  echo "-- SET, strict durability (random keys in -M simple; one key in the script otherwise)"
  run_case "kv SET" 8 kvset kvsetl
  echo "node, 5 s more of random-key SETs, 8 clients, under strace: $(fsyncs_during -n -M simple \
    -f "$tmp/kvset.vorn.sql" -c 8 -j 8 -T 5 -h 127.0.0.1 -p "$vport" -U bench tsdb)"
  echo "-- GET by key (random keys in -M simple; one key in the script otherwise)"
  run_case "kv GET" 8 kvget kvgetl
  echo "-- collected scan of the 100,000 keys, server-side time (node: PROFILE, which holds the"
  echo "   rows in the result; peer: EXPLAIN ANALYZE's execution time), best of 5"
  v=$(for _ in 1 2 3 4 5; do vsql tsdb -At -F ' ' -c "PROFILE SELECT * FROM kv" | awk '$1 == 0 { print $3 }'; done | sort -g | head -1)
  p=0
  if ((peer)); then
    p=$(for _ in 1 2 3 4 5; do psql_peer -At -c "EXPLAIN (ANALYZE, TIMING OFF) SELECT * FROM kv" | sed -n 's/^Execution Time: \([0-9.]*\) ms/\1/p'; done | sort -g | head -1)
  fi
  awk -v a="$v" -v b="$p" -v peer="$peer" 'BEGIN { printf "%-44s vorn %8.1f ms", "kv collected scan of 100,000 keys", a
    if (peer) printf "   postgres %8.1f ms   ratio (time) %5.2f", b, (b > 0 ? a / b : 0)
    printf "\n" }'
  echo "-- SELECT * of the 100,000 keys streamed through psql"
  stream_one vorn "$vorn_pid" "host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable" kv
  ((peer)) && stream_one postgres "" "host=127.0.0.1 port=$pport user=bench dbname=postgres" kv
fi

# ---- rows tables ------------------------------------------------------------------------------
# The rows cases run in the simple protocol only (pgbench variables substituted into the text):
#   rowsins   single-row INSERT with one unique constraint: 1 client, 8 clients on 8 tables,
#             8 clients on one table (the peer: a uuid primary key, a unique email, RETURNING)
#   rowsupd   UPDATE by id with a compare-and-set on the revision, 8 clients on 8 tables, one
#             row per table (the peer: WHERE id = ... AND rev = ..., setting rev = rev + 1)
#   rowsbulk  1,000-row INSERTs from 8 clients, with and without the constraint: rows/s
#   rowsatomic  an order and its lines, 10 INSERTs over two tables in one batch (ATOMIC; the
#             peer: BEGIN, the 10 INSERTs, COMMIT in one Query), 1 and 8 clients on the same tables
#   rowsvacuum  VACUUM of $vacuum_rows (1,000,000) soft-deleted rows; the peer: DELETE, VACUUM
rows_tables() {  # target, prefix, count, with a unique constraint (1/0)
  local target=$1 prefix=$2 n=$3 uniq=$4 i
  for ((i = 0; i < n; i++)); do
    if [[ $target == vorn ]]; then
      if ((uniq)); then vsql tsdb -c "CREATE ROWS TABLE $prefix$i (email text, name text, UNIQUE (email))"
      else vsql tsdb -c "CREATE ROWS TABLE $prefix$i (email text, name text)"; fi
    else
      if ((uniq)); then psql_peer -c "CREATE TABLE $prefix$i (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), email text UNIQUE, name text, rev bigint DEFAULT 1)"
      else psql_peer -c "CREATE TABLE $prefix$i (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), email text, name text, rev bigint DEFAULT 1)"; fi
    fi
  done
}

# tps of one simple-protocol pgbench run: target, clients, script, extra pgbench arguments.
tps_simple() {
  local target=$1 clients=$2 script=$3 port db out
  if [[ $target == vorn ]]; then port=$vport db=tsdb; else port=$pport db=postgres; fi
  out=$(pgbench -n -M simple -f "$script" -c "$clients" -j "$clients" -T "$secs" "${@:4}" \
    -h 127.0.0.1 -p "$port" -U bench "$db" 2>&1) || { echo "pgbench failed on $target: $out" >&2; echo 0; return; }
  grep -q 'number of failed transactions: 0 ' <<<"$out" || echo "pgbench on $target had failures: $out" >&2
  sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$out" | head -1
}

# One simple-protocol case on both sides, reported: label, clients, script base name.
report_simple() {
  local v p=0
  ((peer && peer_first)) && p=$(tps_simple pg "$2" "$tmp/$3.pg.sql")
  v=$(tps_simple vorn "$2" "$tmp/$3.vorn.sql")
  ((peer && !peer_first)) && p=$(tps_simple pg "$2" "$tmp/$3.pg.sql")
  report "$1" "$v" "$p"
}

rows_ins_script() {  # target, table name (with :tab for per-client tables), file
  local returning=""
  [[ $1 == pg ]] && returning=" RETURNING id"
  printf '\\set r random(1, 1000000000000000)\n\\set tab :client_id %% 8\nINSERT INTO %s (email, name) VALUES (%s, %s)%s;\n' \
    "$2" "'e:client_id.:r'" "'n'" "$returning" >"$3"
}

if want rowsins; then
  echo "== rows: single-row INSERT with one unique constraint, strict durability, -M simple"
  for target in vorn pg; do
    [[ $target == pg ]] && ! ((peer)) && continue
    rows_tables $target ui 8 1
    rows_ins_script $target "ui0" "$tmp/ri1.$target.sql"
    rows_ins_script $target "ui:tab" "$tmp/ri8.$target.sql"
  done
  for c in "1 ri1 1 client" "8 ri8 8 clients on 8 tables" "8 ri1 8 clients on one table"; do
    read -r clients script label <<<"$c"
    report_simple "rows INSERT, $label" "$clients" "$script"
  done
  for c in "8 ri8 8 clients on 8 tables" "8 ri1 8 clients on one table"; do
    read -r clients script label <<<"$c"
    echo "node, 5 s more, $label, under strace: $(fsyncs_during -n -M simple -f "$tmp/$script.vorn.sql" \
      -c "$clients" -j "$clients" -T 5 -h 127.0.0.1 -p "$vport" -U bench tsdb)"
  done
fi

if want rowsupd; then
  echo "== rows: UPDATE by id with compare-and-set, 8 clients on 8 tables (one row each), -M simple"
  # One pgbench process per table, each carrying its row's id and counting its revisions.
  for target in vorn pg; do
    [[ $target == pg ]] && ! ((peer)) && continue
    rows_tables $target uu 8 0
    for ((i = 0; i < 8; i++)); do
      if [[ $target == vorn ]]; then
        id=$(vsql tsdb -At -c "INSERT INTO uu$i (email, name) VALUES ('e$i', 'n')" | head -1)
        printf "UPDATE uu%d SET name = 'x' WHERE vid = '%s' AND v_rev = :rev;\n\\\\set rev :rev + 1\n" "$i" "$id" >"$tmp/ru$i.vorn.sql"
      else
        id=$(psql_peer -At -c "INSERT INTO uu$i (email, name) VALUES ('e$i', 'n') RETURNING id" | head -1)
        printf "UPDATE uu%d SET name = 'x', rev = rev + 1 WHERE id = '%s' AND rev = :rev;\n\\\\set rev :rev + 1\n" "$i" "$id" >"$tmp/ru$i.pg.sql"
      fi
    done
  done
  sum_tps() {  # target
    local i total=0 pids=()
    for ((i = 0; i < 8; i++)); do
      tps_simple "$1" 1 "$tmp/ru$i.$1.sql" -D rev=1 >"$tmp/ru$i.$1.tps" &
      pids+=($!)
    done
    wait "${pids[@]}"
    for ((i = 0; i < 8; i++)); do total=$(echo "$total + $(cat "$tmp/ru$i.$1.tps")" | bc); done
    echo "$total"
  }
  p=0
  ((peer && peer_first)) && p=$(sum_tps pg)
  v=$(sum_tps vorn)
  ((peer && !peer_first)) && p=$(sum_tps pg)
  report "rows UPDATE ... AND v_rev = n, 8 clients on 8 tables" "$v" "$p"
fi

if want rowsbulk; then
  echo "== rows: 1,000-row INSERTs from 8 clients on 8 tables, -M simple (rows/s)"
  for uniq in 1 0; do
    for target in vorn pg; do
      [[ $target == pg ]] && ! ((peer)) && continue
      rows_tables $target "ub$uniq" 8 $uniq
      {
        printf '\\set r random(1, 1000000000000000)\n\\set tab :client_id %% 8\n'
        printf 'INSERT INTO ub%d:tab (email, name) VALUES ' "$uniq"
        for ((k = 1; k <= 1000; k++)); do
          ((k > 1)) && printf ', '
          printf "('e:client_id.:r.%d', 'n')" "$k"
        done
        [[ $target == pg ]] && printf ' RETURNING id'
        printf ';\n'
      } >"$tmp/rb$uniq.$target.sql"
    done
    p=0
    ((peer && peer_first)) && p=$(tps_simple pg 8 "$tmp/rb$uniq.pg.sql")
    v=$(tps_simple vorn 8 "$tmp/rb$uniq.vorn.sql")
    ((peer && !peer_first)) && p=$(tps_simple pg 8 "$tmp/rb$uniq.pg.sql")
    label="without"
    ((uniq)) && label="with"
    report "rows/s, 1,000-row INSERT $label a unique constraint" "$(echo "$v * 1000" | bc)" "$(echo "$p * 1000" | bc)"
  done
fi

# ---- rows reads -------------------------------------------------------------------------------
#   rowsread  a rows table of -R rows (name text, n int) beside a PostgreSQL table with a uuid
#             primary key: the point read by id, 8 clients (-M simple picks one of 64 ids per
#             transaction, one script per id; -M prepared reads one id written in the
#             script: the node refuses bind values), count(*), and SELECT * drained by
#             pg_drain (rows/s, MB/s and the node's resident memory)


# One point-read script per id (rr<target>.<i>.sql) and the first id's (rrlit.<target>.sql):
# target, id column, ids.
id_scripts() {
  local i=0 id
  for id in $3; do
    echo "SELECT * FROM rr WHERE $2 = '$id';" >"$tmp/rr$1.$i.sql"
    i=$((i + 1))
  done
  cp "$tmp/rr$1.0.sql" "$tmp/rrlit.$1.sql"
}
# pgbench's -f arguments for the target's point-read scripts, one per line.
script_args() {
  local f
  for f in "$tmp/rr$1".[0-9]*.sql; do printf -- '-f\n%s\n' "$f"; done
}

# The rows table rr of -R rows (name text, n int) in both servers, loaded once.
rr_loaded=0
load_rr() {
  ((rr_loaded)) && return
  rr_loaded=1
  vsql tsdb -c "CREATE ROWS TABLE rr (name text, n int)"
  # 8 loaders, 5,000 rows per INSERT.
  local loaders=() w
  for ((w = 0; w < 8; w++)); do
    python3 -c '
import sys
rows, w, q = int(sys.argv[1]), int(sys.argv[2]), chr(39)
for lo in range(w * 5000, rows, 8 * 5000):
    vals = ", ".join(f"({q}name{k % 1000}{q}, {k})" for k in range(lo, min(lo + 5000, rows)))
    print(f"INSERT INTO rr (name, n) VALUES {vals};")
' "$rrows" "$w" | vsql tsdb -f - >/dev/null &
    loaders+=($!)
  done
  wait "${loaders[@]}"
  # Folded, as a table at rest is: the reads below find the rows in files, also after a
  # restart (which would otherwise replay the log into memory).
  vsql tsdb -c "CHECKPOINT"
  if ((peer)); then
    psql_peer -c "CREATE TABLE rr (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text, n bigint)" \
      -c "INSERT INTO rr (name, n) SELECT 'name' || (g % 1000), g FROM generate_series(0, $rrows - 1) g" \
      -c "VACUUM ANALYZE rr"
  fi
}

if want rowsread; then
  echo "== rows reads on $rrows rows (uptime: $(uptime))"
  load_rr
  id_scripts vorn vid "$(vsql tsdb -At -c "SELECT vid FROM rr LIMIT 200000" | shuf -n 64)"
  mapfile -t vfiles < <(script_args vorn)
  pfiles=()
  if ((peer)); then
    id_scripts pg id "$(psql_peer -At -c "SELECT id FROM rr TABLESAMPLE SYSTEM (1) LIMIT 64")"
    mapfile -t pfiles < <(script_args pg)
  fi
  read -r v vp <<<"$(pgbench_p99 "$vport" tsdb simple 8 "${vfiles[@]}")"
  p=0 pp=0
  ((peer)) && read -r p pp <<<"$(pgbench_p99 "$pport" postgres simple 8 "${pfiles[@]}")"
  report_p99 "rows point read by id, 8 clients, -M simple" "$v" "$vp" "$p" "$pp"
  read -r v vp <<<"$(tps_p99 vorn prepared 8 "$tmp/rrlit.vorn.sql")"
  p=0 pp=0
  ((peer)) && read -r p pp <<<"$(tps_p99 pg prepared 8 "$tmp/rrlit.pg.sql")"
  report_p99 "rows point read by id, 8 clients, -M prepared" "$v" "$vp" "$p" "$pp"

  vconn="host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable"
  pconn="host=127.0.0.1 port=${pport:-0} user=bench dbname=postgres sslmode=disable"
  v=$(best_secs "$vconn" "SELECT count(*) FROM rr")
  p=0
  ((peer)) && p=$(best_secs "$pconn" "SELECT count(*) FROM rr")
  awk -v a="$v" -v b="$p" -v peer="$peer" -v n="$rrows" 'BEGIN { printf "%-44s vorn %8.3f s", "rows count(*) of " n " rows, best of 3", a
    if (peer) printf "   postgres %8.3f s   ratio (time) %5.2f", b, (b > 0 ? a / b : 0)
    printf "\n" }'
  echo "-- SELECT * of the $rrows rows through pg_drain"
  drain_one vorn "$vorn_pid" "$vconn" "SELECT * FROM rr"
  ((peer)) && drain_one postgres "" "$pconn" "SELECT * FROM rr"
  echo "(uptime: $(uptime))"
fi

# ---- rows reads through the database's side indexes -----------------------------------------
# One rows table of $VORN_BENCH_INDEX_ROWS rows (1,000,000 by default) with an INDEX text column and a unique
# email, beside a PostgreSQL table with a primary key, a unique email and b-trees on rev and
# name, both loaded with the same rows:
#   rowsfeed   a follower paging WHERE v_rev > c LIMIT 1000 until dry: rows/s on the first pass
#              (the node seeds its revision index), hot, and after a node restart (seed
#              included); the scan path (no LIMIT) once. The peer: WHERE rev > c ORDER BY rev
#              LIMIT 1000 on its index.
#   rowsorder  ORDER BY name LIMIT 100: the first call after a start when the node has never
#              built its ordered index (it builds it), then after a clean restart (it loads the
#              index it saved at close), each with the warm mean of 200 calls, against the
#              peer's b-tree
#   rowsuniq   WHERE email = '...' point reads, 8 clients: -M simple with keys from \set and
#              -M prepared with the key written in the script
idx_rows=${VORN_BENCH_INDEX_ROWS:-1000000}
restart_node() { node_restart; }
idx_loaded=0
load_index_rows() {
  ((idx_loaded)) && return
  idx_loaded=1
  echo "   loading $idx_rows rows into each side"
  vsql tsdb -c "CREATE ROWS TABLE people (name text INDEX, email text, n int, UNIQUE (email))"
  python3 - "$idx_rows" <<'EOF' | vsql tsdb -f - >/dev/null
import sys
n = int(sys.argv[1])
for lo in range(0, n, 1000):
    vals = ", ".join(f"('name{(i * 7919) % n:08d}', 'u{i}@x', {i})" for i in range(lo, min(n, lo + 1000)))
    print(f"INSERT INTO people (name, email, n) VALUES {vals};")
EOF
  vsql tsdb -c "CHECKPOINT"  # folded, as for rr
  if ((peer)); then
    psql_peer -c "CREATE TABLE people (vid text PRIMARY KEY, rev bigint NOT NULL, deleted boolean NOT NULL DEFAULT false, name text, email text UNIQUE, n bigint)" \
      -c "INSERT INTO people SELECT md5(g::text), g + 1, false, 'name' || lpad(((g::bigint * 7919) % $idx_rows)::text, 8, '0'), 'u' || g || '@x', g FROM generate_series(0, $idx_rows - 1) g" \
      -c "CREATE INDEX people_rev ON people (rev)" -c "CREATE INDEX people_name ON people (name)" -c "VACUUM ANALYZE people"
  fi
}
# Runs a python client (Debian's psycopg) on both sides; prints its lines.
py_client() {  # target, script (reads argv: port, db)
  local port=$vport db=tsdb
  [[ $1 == pg ]] && port=$pport db=postgres
  PYENV_VERSION=system python3 - "$port" "$db" <<<"$2"
}
feed_pass='
import sys, time, psycopg
port, db = sys.argv[1], sys.argv[2]
vorn = db == "tsdb"
c = psycopg.connect(host="127.0.0.1", port=port, user="bench", password="benchpw", dbname=db, autocommit=True)
q = ("SELECT vid, v_rev, v_deleted, name FROM people WHERE v_rev > %d LIMIT 1000" if vorn else
     "SELECT vid, rev, deleted, name FROM people WHERE rev > %d ORDER BY rev LIMIT 1000")
cursor, n, t0 = 0, 0, time.monotonic()
while True:
    page = c.execute(q % cursor).fetchall()
    if not page:
        break
    n += len(page)
    cursor = page[-1][1]
t = time.monotonic() - t0
print(f"{n} {n / t:.0f}")
'
if want rowsfeed; then
  echo "== rows sync feed: WHERE v_rev > c LIMIT 1000 until dry (rows/s; load: $(cut -d' ' -f1-3 /proc/loadavg))"
  load_index_rows
  restart_node  # the load built nothing: the first pass seeds the revision index
  for pass in "first pass (seed)" "hot" "restart"; do
    [[ $pass == restart ]] && restart_node
    read -r vn v <<<"$(py_client vorn "$feed_pass")"
    p=0
    ((peer)) && read -r _ p <<<"$(py_client pg "$feed_pass")"
    label=$pass
    [[ $pass == restart ]] && label="after a restart (seed included)"
    report "feed rows/s, $label ($vn rows)" "$v" "$p"
  done
  secs_of() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
  s=$(secs_of vsql tsdb -c "SELECT vid, v_rev FROM people WHERE v_rev > 0")
  p=0
  ((peer)) && p=$(echo "$idx_rows / $(secs_of psql_peer -c "SELECT vid, rev FROM people WHERE rev > 0 ORDER BY rev")" | bc)
  report "feed scan path, no LIMIT (rows/s)" "$(echo "$idx_rows / $s" | bc)" "$p"
fi

order_calls='
import sys, time, psycopg
port, db = sys.argv[1], sys.argv[2]
c = psycopg.connect(host="127.0.0.1", port=port, user="bench", password="benchpw", dbname=db, autocommit=True)
q = "SELECT vid, name, n FROM people ORDER BY name LIMIT 100"
t0 = time.monotonic(); c.execute(q).fetchall(); first = time.monotonic() - t0
t0 = time.monotonic()
for _ in range(200):
    c.execute(q).fetchall()
warm = (time.monotonic() - t0) / 200
print(f"{first * 1000:.1f} {warm * 1e6:.0f}")
'
if want rowsorder; then
  echo "== rows: ORDER BY name LIMIT 100 over $idx_rows rows (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  load_index_rows
  for pass in "never built (built by the first call)" "saved at the last close (loaded)"; do
    restart_node
    read -r vf vw <<<"$(py_client vorn "$order_calls")"
    pf=0 pw=0
    ((peer)) && read -r pf pw <<<"$(py_client pg "$order_calls")"
    echo "   index $pass: first call vorn $vf ms, postgres $pf ms; warm mean vorn $vw µs, postgres $pw µs (ratio of warm rates $(echo "scale=2; $pw / $vw" | bc 2>/dev/null || echo 0))"
  done
fi

if want rowsuniq; then
  echo "== rows: unique point read WHERE email = '...', 8 clients (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  load_index_rows
  printf '\\set k random(0, %d)\nSELECT vid, name, n FROM people WHERE email = '"'"'u:k@x'"'"';\n' $((idx_rows - 1)) >"$tmp/uq.vorn.sql"
  printf '\\set k random(0, %d)\nSELECT vid, name, n FROM people WHERE email = '"'"'u:k@x'"'"';\n' $((idx_rows - 1)) >"$tmp/uq.pg.sql"
  printf "SELECT vid, name, n FROM people WHERE email = 'u4242@x';\n" >"$tmp/uql.vorn.sql"
  cp "$tmp/uql.vorn.sql" "$tmp/uql.pg.sql"
  for mode in simple prepared; do
    script=uq
    [[ $mode == prepared ]] && script=uql
    read -r v vp <<<"$(tps_p99 vorn "$mode" 8 "$tmp/$script.vorn.sql")"
    p=0 pp=0
    ((peer)) && read -r p pp <<<"$(tps_p99 pg "$mode" 8 "$tmp/$script.pg.sql")"
    report_p99 "unique point read, 8 clients, -M $mode" "$v" "$vp" "$p" "$pp"
  done
fi

if want rowsatomic; then
  echo "== rows: one order and its lines in one batch, 10 INSERTs over two tables, strict, -M simple"
  echo "   (node: ATOMIC ... END ATOMIC; peer: BEGIN; the same 10 INSERTs; COMMIT; one Query each)"
  for target in vorn pg; do
    [[ $target == pg ]] && ! ((peer)) && continue
    if [[ $target == vorn ]]; then
      vsql tsdb -c "CREATE ROWS TABLE ao (customer text, note text)" -c "CREATE ROWS TABLE al (item text, qty int)"
      open="ATOMIC" close="END ATOMIC"
    else
      psql_peer -c "CREATE TABLE ao (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), customer text, note text)" \
        -c "CREATE TABLE al (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), item text, qty bigint)"
      open="BEGIN \\;" close="COMMIT"
    fi
    {
      printf '\\set r random(1, 1000000000)\n%s' "$open"
      for ((k = 1; k <= 10; k++)); do
        if ((k % 2)); then printf " INSERT INTO ao (customer, note) VALUES ('c:r', 'n%d') \\\\;" "$k"
        else printf " INSERT INTO al (item, qty) VALUES ('i:r', %d) \\\\;" "$k"; fi
      done
      printf ' %s;\n' "$close"
    } >"$tmp/ra.$target.sql"
  done
  for clients in 1 8; do report_simple "rows batch of 10 INSERTs, $clients clients" "$clients" ra; done
fi

if want rowsvacuum; then
  n=${vacuum_rows:-1000000}
  echo "== rows: VACUUM of $n soft-deleted rows (peer: DELETE of the rows, then VACUUM), seconds"
  vsql tsdb -c "CREATE ROWS TABLE vac (email text, name text)"
  python3 - "$n" <<'EOF' | vsql tsdb -At -f - >"$tmp/vac.ids"
import sys
n = int(sys.argv[1])
for lo in range(0, n, 1000):
    print("INSERT INTO vac (email, name) VALUES " + ", ".join(f"('e{k}', 'n')" for k in range(lo, min(n, lo + 1000))) + ";")
EOF
  grep -E '^[0-9a-f]{32}$' "$tmp/vac.ids" | python3 -c '
import sys
ids = [l.strip() for l in sys.stdin]
for lo in range(0, len(ids), 4096):
    # \\; keeps the block one Query message: psql would split it at each semicolon.
    print("ATOMIC " + " \\; ".join("DELETE FROM vac WHERE vid = %s" % repr(i) for i in ids[lo:lo + 4096]) + " \\; END ATOMIC;")
' | vsql tsdb -f - >/dev/null
  t0=$(date +%s.%N)
  vtag=$(psql -X -At -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable" -c "VACUUM vac")
  t1=$(date +%s.%N)
  v=$(echo "$t1 - $t0" | bc)
  p=0
  if ((peer)); then
    psql_peer -c "CREATE TABLE vac (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), email text, name text)" \
      -c "INSERT INTO vac (email, name) SELECT 'e' || g, 'n' FROM generate_series(1, $n) g" -c "VACUUM vac"
    t0=$(date +%s.%N)
    psql_peer -c "DELETE FROM vac" -c "VACUUM vac"
    t1=$(date +%s.%N)
    p=$(echo "$t1 - $t0" | bc)
  fi
  awk -v a="$v" -v b="$p" -v t="$vtag" 'BEGIN { printf "%-44s vorn %8.2f s   postgres %8.2f s   time ratio %5.2f (node answered %s)\n", "VACUUM of the deleted rows", a, b, (a > 0 ? b / a : 0), t }'
fi

# ---- table snapshots ----------------------------------------------------------------------------
#   rowssnap  SNAPSHOT and RESTORE of the rows table rr (-R rows, folded, then the node restarted), three
#             rounds (a round writes 1,000 rows between its SNAPSHOT and RESTORE, which takes its
#             own automatic snapshot first): each statement's time as pg_drain sees it, the disk
#             the snapshot adds (du of the node's root before and after, hard links counted
#             once) and its apparent size. The peer's closest statements, in the same run: a
#             copy of the table (CREATE TABLE ... AS) for SNAPSHOT, and TRUNCATE plus INSERT
#             ... SELECT from the copy in one transaction for RESTORE, with the copy's size.
if want rowssnap; then
  echo "== SNAPSHOT and RESTORE of a rows table of $rrows rows (uptime: $(uptime))"
  load_rr
  # A restart alone replays the log into memory: fold the rows into files first.
  vsql tsdb -c "CHECKPOINT" >/dev/null
  restart_node
  vconn="host=127.0.0.1 port=$vport user=bench dbname=tsdb sslmode=disable"
  pconn="host=127.0.0.1 port=${pport:-0} user=bench dbname=postgres sslmode=disable"
  one_secs() { "$drain" "$1" "$2" 1 | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
  tid=$(python3 -c 'import json,sys; print([t["id"] for t in json.load(open(sys.argv[1]))["tables"] if t["name"] == "rr"][0])' \
    "$tmp/vorn/dbs/tsdb/catalog.json")
  echo "node table files: $(find "$tmp/vorn/dbs/tsdb/data/t$tid" -type f | wc -l), $(du -sb "$tmp/vorn/dbs/tsdb/data/t$tid" | cut -f1) bytes"
  for round in 1 2 3; do
    before=$(du -sB1 "$tmp/vorn" | cut -f1)
    vs=$(one_secs "$vconn" "SNAPSHOT rr AS round$round")
    after=$(du -sB1 "$tmp/vorn" | cut -f1)
    apparent=$(du -sb --apparent-size "$tmp/vorn/dbs/tsdb/snapshots/t$tid/round$round" | cut -f1)
    t0=$(date +%s.%N)
    python3 -c '
import sys
print(f"INSERT INTO rr (name, n) VALUES " + ", ".join(f"(\x27late{k}\x27, {k})" for k in range(1000)) + ";")' |
      vsql tsdb -f - >/dev/null
    # The first write after the start seeds the table's revision counter.
    ((round == 1)) && printf 'node: the first INSERT of 1,000 rows after the start %8.3f s\n' "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
    vr=$(one_secs "$vconn" "RESTORE rr TO round$round")
    vn=$(vsql tsdb -At -c "SELECT count(*) FROM rr")
    printf 'node round %d: SNAPSHOT %8.3f s (adds %d bytes on disk, %d apparent)   RESTORE %8.3f s (count after %s)\n' \
      "$round" "$vs" "$((after - before))" "$apparent" "$vr" "$vn"
    if ((peer)); then
      ps=$(one_secs "$pconn" "CREATE TABLE rr_round$round AS SELECT * FROM rr")
      pbytes=$(psql_peer -At -c "SELECT pg_total_relation_size('rr_round$round')")
      psql_peer -c "INSERT INTO rr (name, n) SELECT 'late' || g, g FROM generate_series(0, 999) g"
      pr=$(one_secs "$pconn" "BEGIN; TRUNCATE rr; INSERT INTO rr SELECT * FROM rr_round$round; COMMIT")
      printf 'peer round %d: CREATE TABLE AS %8.3f s (%d bytes)   TRUNCATE + INSERT SELECT %8.3f s   ratio (time) snapshot %.4f restore %.4f\n' \
        "$round" "$ps" "$pbytes" "$pr" "$(awk -v a="$vs" -v b="$ps" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
        "$(awk -v a="$vr" -v b="$pr" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    fi
  done
  # RESTORE as the first statement after a start: the counter is seeded by the restore itself.
  restart_node
  vr=$(one_secs "$vconn" "RESTORE rr TO round1")
  printf 'node: RESTORE as the first statement after a start %8.3f s (count after %s)\n' "$vr" \
    "$(vsql tsdb -At -c "SELECT count(*) FROM rr")"
  echo "(uptime: $(uptime))"
fi
