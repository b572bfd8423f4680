#!/usr/bin/env bash
# SQL over the dbf command's benchmark table (1,000,000 records unless told
# otherwise) through Debian's sqlite3 shell: this module beside SpatiaLite's
# VirtualDbf (libsqlite3-mod-spatialite) in the same run, and a native SQLite
# table holding the same rows, which shows what the shell itself costs.
# Each figure is the median of RUNS runs (5) of a whole shell session. Not
# part of CI.
#
#   cmake --preset default && cmake --build --preset default
#   bash bench/sqlite_bench.sh [BUILD_DIR] [RECORDS]
#   PARTS=commit bash bench/sqlite_bench.sh   # only what a COMMIT costs
#
# The commit part needs no SpatiaLite: a transaction that updates the first
# N records, and the COMMIT alone (the shell's .timer), on the table and on a
# native SQLite database file holding the same rows (rollback journal, its
# default synchronous=FULL), on the same file system; and a run of
# autocommit INSERTs, each its own transaction on both sides.
set -euo pipefail
build=$(realpath "${1:-build/default}")
records=${2:-1000000}
runs=${RUNS:-5}
lookups=${LOOKUPS:-1000000}
statements=${STATEMENTS:-100000}
lib=$build/sqlite/libdbfsqlite.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bench/dbf_make_bench_table" t.dbf "$records" >/dev/null

ours=".load $lib
CREATE VIRTUAL TABLE t USING dbf('t.dbf');"
parts=${PARTS:-all}
theirs=".load mod_spatialite
CREATE VIRTUAL TABLE t USING VirtualDbf('t.dbf', 'CP850');"
sqlite3 -batch native.db <<<"$ours
CREATE TABLE n AS SELECT * FROM t;
DROP TABLE t;
ALTER TABLE n RENAME TO t;"
native=".open native.db"

# Median wall time of a shell session, in microseconds.
session() {
  local script=$1 times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    sqlite3 -batch :memory: <<<"$script" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

ms() { awk -v u="$1" 'BEGIN { printf "%.0f ms", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

# Medians of the "real" seconds the shell's timer gives each timed
# statement (those after .timer on), as microseconds, one per line; each run
# on fresh copies of both files.
timed() {
  local script=$1 runs_out=()
  for ((i = 0; i < runs; i++)); do
    cp t.dbf c.dbf
    cp native.db c.db
    sqlite3 -batch :memory: <<<"$script" | awk '/^Run Time/ { printf "%.0f ", $4 * 1e6 } END { print "" }' >>times.txt
  done
  rm -f c.dbf c.db
  local columns
  columns=$(head -1 times.txt | wc -w)
  for ((k = 1; k <= columns; k++)); do
    tr -s ' ' <times.txt | cut -d' ' -f"$k" | sort -n | sed -n "$(((runs + 1) / 2))p"
  done
  rm -f times.txt
}

commit_costs() {
  local copy=".load $lib
CREATE VIRTUAL TABLE t USING dbf('c.dbf');" native_copy=".open c.db"
  echo "| records updated in one transaction | dbf UPDATE | dbf COMMIT | native UPDATE | native COMMIT | COMMIT dbf / native |"
  echo "| --- | --- | --- | --- | --- | --- |"
  for n in 1000 100000 "$records"; do
    ((n <= records)) || continue
    local steps="BEGIN;
.timer on
UPDATE t SET ID = -ID WHERE rowid <= $n;
COMMIT;"
    local d c
    d=($(timed "$copy
$steps"))
    c=($(timed "$native_copy
$steps"))
    echo "| $n | $(ms "${d[0]}") | $(ms "${d[1]}") | $(ms "${c[0]}") | $(ms "${c[1]}") |" \
      "$(ratio "${d[1]}" "${c[1]}") |"
  done
  local inserts=${INSERTS:-200}
  for ((k = 1; k <= inserts; k++)); do
    echo "INSERT INTO t(ID, NAME) VALUES ($k, 'new');"
  done >inserts.sql
  local a c
  a=$(timed "$copy
.timer on
.read inserts.sql" | awk '{ s += $1 } END { print s }')
  c=$(timed "$native_copy
.timer on
.read inserts.sql" | awk '{ s += $1 } END { print s }')
  echo
  echo "autocommit INSERT, each its own transaction: $(awk -v a="$a" -v n="$inserts" 'BEGIN { printf "%.0f", a / n }') us" \
    "(native table $(awk -v a="$c" -v n="$inserts" 'BEGIN { printf "%.0f", a / n }') us) over $inserts statements"
}

if [[ $parts == commit ]]; then
  commit_costs
  exit 0
fi

echo "rows agree: $(sqlite3 -batch :memory: <<<"$ours
SELECT count(*), sum(AMOUNT) FROM t;") (dbf), $(sqlite3 -batch :memory: <<<"$theirs
SELECT count(*), sum(AMOUNT) FROM t;") (VirtualDbf)"
echo
echo "| $records records | dbf | VirtualDbf | VirtualDbf / dbf | native table |"
echo "| --- | --- | --- | --- | --- |"
for name in aggregate csv; do
  case $name in
    aggregate) query="SELECT count(*), sum(AMOUNT) FROM t;"; title='`SELECT count(*), sum(AMOUNT)`' ;;
    csv) query=".mode csv
.output out.csv
SELECT * FROM t;"; title='`SELECT *` as CSV' ;;
  esac
  a=$(session "$ours
$query")
  b=$(session "$theirs
$query")
  c=$(session "$native
$query")
  echo "| $title | $(ms "$a") | $(ms "$b") | $(ratio "$b" "$a") | $(ms "$c") |"
done

# rowid = ? lookups inside one statement: the time beyond the same statement
# without the table, per lookup.
pick="(g.value * 7919) % $records + 1"
with=$(session "$ours
SELECT sum(AMOUNT) FROM generate_series(1, $lookups) g JOIN t ON t.rowid = $pick;")
without=$(session "$ours
SELECT sum($pick) FROM generate_series(1, $lookups) g;")
per=$(awk -v a="$with" -v b="$without" -v n="$lookups" 'BEGIN { printf "%.2f", (a - b) / n }')
echo
echo "rowid = ? in one statement: $per us per lookup over $lookups lookups"

# One statement per lookup: every statement parks and relocks the table.
for ((k = 1; k <= statements; k++)); do
  echo "SELECT AMOUNT FROM t WHERE rowid = $(((k * 7919) % records + 1));"
done >lookups.sql
a=$(session "$ours
.read lookups.sql")
c=$(session "$native
.read lookups.sql")
echo "one statement per lookup: $(awk -v a="$a" -v n="$statements" 'BEGIN { printf "%.2f", a / n }') us" \
  "per statement (native table $(awk -v a="$c" -v n="$statements" 'BEGIN { printf "%.2f", a / n }') us)"
few=5
for ((k = 1; k <= few; k++)); do
  echo "SELECT AMOUNT FROM t WHERE rowid = $(((k * 7919) % records + 1));"
done >few.sql
b=$(session "$theirs
.read few.sql")
echo "VirtualDbf, one statement per lookup: $(awk -v a="$b" -v n="$few" 'BEGIN { printf "%.0f", a / n }') us" \
  "per statement over $few (its plan: $(sqlite3 -batch :memory: <<<"$theirs
EXPLAIN QUERY PLAN SELECT * FROM t WHERE rowid = 5;" | tail -1 | sed 's/^[` -]*//'))"

echo
commit_costs
