#!/usr/bin/env bash
# Times `dbf export` in each format against Debian's pgdbf and ogr2ogr
# (gdal-bin) and against the floor `cat FILE > /dev/null`, all on the same
# table in the same run: best of 3 runs, whole process, output to a file in
# the same folder. Prints each time, the ratios the goals are stated in, and
# the peak resident memory of each export (from /usr/bin/time).
#
#   bash bench/export_bench.sh            # 1,000,000 records
#   RECORDS=3000000 bash bench/export_bench.sh
#
# Installs the peers (pgdbf, gdal-bin, time) when they are missing. Not part
# of the test suite: speed goals are shown here, never by a timed test.
set -euo pipefail
cd "$(dirname "$0")/.."
records=${RECORDS:-1000000}

missing=()
for p in pgdbf gdal-bin time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dbf_command dbf_make_bench_table >/dev/null
dbf=$PWD/build/default/dbf
work=$(mktemp -d "${TMPDIR:-/tmp}/dbfbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
table=$work/bench.dbf
./build/default/bench/dbf_make_bench_table "$table" "$records"
# The same table with its notes in a memo file, and one in CP932 (multi-byte).
./build/default/bench/dbf_make_bench_table "$work/memo.dbf" "$records" memo
./build/default/bench/dbf_make_bench_table "$work/cp932.dbf" "$records" cp932
cat "$table" "$work"/memo.* "$work/cp932.dbf" >/dev/null # into the page cache

# best NAME COMMAND...: the best wall time of 3 runs in seconds, and the peak
# RSS of the best run in KiB, into the arrays below.
declare -A seconds rss
best() {
  local name=$1
  shift
  local best_ns="" best_kib=""
  for _ in 1 2 3; do
    rm -f "$work"/out.*
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/time" "$@"
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then
      best_ns=$ns
      best_kib=$(tail -1 "$work/time")
    fi
  done
  seconds[$name]=$(awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }')
  rss[$name]=$best_kib
}

best cat sh -c "cat '$table' > /dev/null"
best csv "$dbf" export --format csv --output "$work/out.csv" "$table"
bytes_csv=$(stat -c %s "$work/out.csv")
best jsonl "$dbf" export --format jsonl --output "$work/out.jsonl" "$table"
best sql "$dbf" export --format sql --output "$work/out.sql" "$table"
best memo "$dbf" export --format csv --output "$work/out.memo.csv" "$work/memo.dbf"
bytes_memo=$(stat -c %s "$work/out.memo.csv")
best cp932 "$dbf" export --format csv --output "$work/out.cp932.csv" "$work/cp932.dbf"
bytes_cp932=$(stat -c %s "$work/out.cp932.csv")
best pgdbf sh -c "pgdbf '$table' > '$work/out.pgdbf'"
best ogr2ogr ogr2ogr -f CSV "$work/out.ogr.csv" "$table"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%s records, %s bytes, %s\n' "$records" "$(stat -c %s "$table")" "$(date -u +%F)"
printf '%-8s %9s %12s %14s\n' tool seconds records/s "peak RSS KiB"
for name in cat csv jsonl sql memo cp932 pgdbf ogr2ogr; do
  printf '%-8s %9s %12s %14s\n' "$name" "${seconds[$name]}" \
    "$(awk -v n="$records" -v s="${seconds[$name]}" 'BEGIN { printf "%.0f", n / s }')" \
    "${rss[$name]}"
done
echo
verdict() { awk -v r="$1" -v goal="$2" -v more="$3" \
  'BEGIN { ok = more ? r >= goal : r <= goal; print ok ? "met" : "MISSED" }'; }
csv=${seconds[csv]}
r=$(ratio "${seconds[pgdbf]}" "$csv")
echo "pgdbf / csv    $r  (goal >= 3: $(verdict "$r" 3 1))"
r=$(ratio "${seconds[ogr2ogr]}" "$csv")
echo "ogr2ogr / csv  $r  (goal >= 30: $(verdict "$r" 30 1))"
r=$(ratio "${seconds[jsonl]}" "$csv")
echo "jsonl / csv    $r  (goal <= 1.3: $(verdict "$r" 1.3 0))"
r=$(ratio "${seconds[sql]}" "$csv")
echo "sql / csv      $r  (goal <= 1.3: $(verdict "$r" 1.3 0))"
echo "csv / cat      $(ratio "$csv" "${seconds[cat]}")"
# Per byte written: the memo and CP932 tables' CSV against the plain one's.
per_byte() { awk -v s="$1" -v b="$2" -v cs="$csv" -v cb="$bytes_csv" \
  'BEGIN { printf "%.2f", (s / b) / (cs / cb) }'; }
r=$(per_byte "${seconds[memo]}" "$bytes_memo")
echo "memo / csv per byte   $r  (goal <= 1.5: $(verdict "$r" 1.5 0))"
r=$(per_byte "${seconds[cp932]}" "$bytes_cp932")
echo "cp932 / csv per byte  $r  (goal <= 1.5: $(verdict "$r" 1.5 0))"
r=$(ratio "$csv" "${seconds[pgdbf]}")
echo "csv / pgdbf    $r  (goal <= 0.2: $(verdict "$r" 0.2 0))"
peak=0
for name in csv jsonl sql memo cp932; do [ "${rss[$name]}" -gt "$peak" ] && peak=${rss[$name]}; done
echo "peak RSS of the exports: $((peak / 1024)) MiB (goal < 64: $(verdict "$peak" 65536 0))"
