#!/usr/bin/env bash
# Bulk data against the real node, PostgreSQL 15 and the system's tar and zstd measured in the
# same run:
#   import  IMPORT OSM of a generated extract of N tagged nodes (-n, 2,000,000) into a rows
#           table: rows/s as the job reports them (rows over elapsed_ms of SHOW IMPORTS);
#           the peer loads the same rows (node id, position text, amenity, name) into a table
#           with a primary key by COPY from a CSV file and by INSERTs of 1,000 rows, rows/s
#           over the client's wall time
#   export  EXPORT TABLE of the imported table (once right after the import, which folds and
#           compacts it first, once more of the settled table), MB/s of its segment files;
#           the peer is `tar cf - | zstd -3` over the same segment files
#   attach  ATTACH PARTITION of that package into a fresh table, MB/s of the segment files;
#           the peer is `zstd -d | tar x` of the same archive
# The machine is shared: the load average is printed before and after.
#
# Usage: bench/bulk/run.sh [-b vorn-db-server] [-g make_extract] [-n nodes] [-d base directory]
#                          [-P] (leave the PostgreSQL peer out)
# Defaults: build/release/src/cmd/vorn-db-server/vorn-db-server and
# build/release/bench/bulk/make_extract (built with the benchmarks), /tmp. Needs
# postgresql-client-15 (psql), tar, zstd and, for the peer, postgresql-15 (run as the system
# user postgres: initdb refuses root). Everything lives in one temporary directory that is
# removed at the end; both servers listen on free loopback ports.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=$repo/build/release/src/cmd/vorn-db-server/vorn-db-server
gen=$repo/build/release/bench/bulk/make_extract
nodes=2000000
base=/tmp
peer=1
while getopts "b:g:n:d:P" o; do
  case $o in
    b) bin=$OPTARG ;;
    g) gen=$OPTARG ;;
    n) nodes=$OPTARG ;;
    d) base=$OPTARG ;;
    P) peer=0 ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done
[[ -x $bin ]] || { echo "no executable at $bin (build it, or pass -b)" >&2; exit 1; }
[[ -x $gen ]] || { echo "no generator at $gen (build the benchmarks, or pass -g)" >&2; exit 1; }
. "$here/../lib/nodes.sh"
if ((peer)) && [[ ! -x $pgbin/postgres ]]; then
  echo "PostgreSQL 15 is not installed (apt-get install postgresql-15), or pass -P" >&2
  exit 1
fi

nodes_init "$base" vorn-bulk
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? b / 1048576 / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "## uptime before: $(uptime)"
"$gen" "$nodes" "$tmp/extract.pbf" "$tmp/extract.csv"
chmod 644 "$tmp/extract.csv"
pbf_bytes=$(stat -c %s "$tmp/extract.pbf")
echo "extract: $nodes tagged nodes, $(mbps "$pbf_bytes" 1) MB of PBF"

# ---- the node -------------------------------------------------------------------------------
node_start "$bin"
vsql() { psql -X -q -At -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$vport user=bench dbname=$1 sslmode=disable" "${@:2}"; }
vsql bench -c "CREATE DATABASE bulk"

# ---- import ---------------------------------------------------------------------------------
job=$(vsql bulk -c "IMPORT OSM FROM '$tmp/extract.pbf' INTO pois")
line=
for _ in $(seq 36000); do
  line=$(vsql bulk -c "SHOW IMPORTS" | grep "^$job|")
  [[ $line != *"|running|"* ]] && break
  sleep 0.1
done
IFS='|' read -r _ _ _ state rows _ _ elapsed err <<<"$line"
[[ $state == done ]] || { echo "import ended $state: $err" >&2; exit 1; }
vorn_rate=$(awk -v r="$rows" -v ms="$elapsed" 'BEGIN { printf "%.0f", r * 1000 / ms }')
echo "IMPORT OSM: $rows rows in $elapsed ms: $vorn_rate rows/s"

if ((peer)); then
  peer_start "-c shared_buffers=512MB"
  psql_peer() { psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pport user=bench dbname=postgres" "$@"; }
  psql_peer -c "CREATE TABLE pois (osm_id bigint PRIMARY KEY, pos text, amenity text, name text)"
  t0=$(now)
  psql_peer -c "\\copy pois FROM '$tmp/extract.csv' WITH (FORMAT csv)"
  t1=$(now)
  pg_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
  pg_rate=$(awk -v r="$nodes" -v ms="$pg_ms" 'BEGIN { printf "%.0f", r * 1000 / ms }')
  echo "PostgreSQL COPY: $nodes rows in $pg_ms ms: $pg_rate rows/s"
  echo "import ratio (node / COPY): $(ratio "$vorn_rate" "$pg_rate")"
  # The same rows again by INSERTs of 1,000 rows each, into a second table.
  python3 - "$tmp/extract.csv" >"$tmp/inserts.sql" <<'EOF'
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
for at in range(0, len(rows), 1000):
    vals = ", ".join(f"({r[0]}, '{r[1]}', '{r[2]}', '{r[3]}')" for r in rows[at:at + 1000])
    print(f"INSERT INTO pois2 (osm_id, pos, amenity, name) VALUES {vals};")
EOF
  psql_peer -c "CREATE TABLE pois2 (osm_id bigint PRIMARY KEY, pos text, amenity text, name text)"
  t0=$(now)
  psql_peer -f "$tmp/inserts.sql" >/dev/null
  t1=$(now)
  ins_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
  ins_rate=$(awk -v r="$nodes" -v ms="$ins_ms" 'BEGIN { printf "%.0f", r * 1000 / ms }')
  echo "PostgreSQL 1,000-row INSERTs: $nodes rows in $ins_ms ms: $ins_rate rows/s"
  echo "import ratio (node / 1,000-row INSERTs): $(ratio "$vorn_rate" "$ins_rate")"
fi

# ---- export and attach ----------------------------------------------------------------------
# The first EXPORT also folds the import's unmerged rows and compacts the table; the second
# one, of the settled table, extracts and packs only.
t0=$(now)
vsql bulk -c "EXPORT TABLE pois TO '$tmp/first.vpkg'" >/dev/null
t1=$(now)
first_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
pkg=$tmp/pois.vpkg
t0=$(now)
vsql bulk -c "EXPORT TABLE pois TO '$pkg'" >/dev/null
t1=$(now)
mkdir "$tmp/segs"
(cd "$tmp/segs" && zstd -d -q -c "$pkg" | tar x)
seg_bytes=$(find "$tmp/segs" -name 'c_*.seg' -printf '%s\n' | awk '{ s += $1 } END { print s }')
export_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
echo "segment files: $(mbps "$seg_bytes" 1) MB; package: $(mbps "$(stat -c %s "$pkg")" 1) MB"
t0=$(now)
(cd "$tmp/segs" && tar cf - c_*.seg | zstd -3 -q -c >"$tmp/peer.tar.zst")
t1=$(now)
tar_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
echo "EXPORT TABLE after the import (folds and compacts first): $(mbps "$seg_bytes" "$first_s") MB/s;" \
  "time ratio (node / tar | zstd): $(ratio "$first_s" "$tar_s")"
echo "EXPORT TABLE of the settled table: $(mbps "$seg_bytes" "$export_s") MB/s; tar | zstd -3: $(mbps "$seg_bytes" "$tar_s") MB/s;" \
  "time ratio (node / tar | zstd): $(ratio "$export_s" "$tar_s")"

# The same declared columns (implicit ones come with every rows table).
cols=$(vsql bulk -c "SHOW COLUMNS FROM pois" | awk -F'|' '$5 == "f" { printf "%s%s %s", sep, $1, $2; sep = ", " }')
vsql bulk -c "CREATE ROWS TABLE copy ($cols)"
t0=$(now)
vsql bulk -c "ATTACH PARTITION copy AS 'p' FROM '$pkg'" >/dev/null
t1=$(now)
attach_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
mkdir "$tmp/untar"
t0=$(now)
(cd "$tmp/untar" && zstd -d -q -c "$tmp/peer.tar.zst" | tar x)
t1=$(now)
untar_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
echo "ATTACH PARTITION: $(mbps "$seg_bytes" "$attach_s") MB/s; zstd -d | tar x: $(mbps "$seg_bytes" "$untar_s") MB/s;" \
  "time ratio (node / zstd | tar): $(ratio "$attach_s" "$untar_s")"
echo "rows after ATTACH: $(vsql bulk -c "SELECT count(*) FROM copy") (table pois: $(vsql bulk -c "SELECT count(*) FROM pois"))"
echo "## uptime after: $(uptime)"
