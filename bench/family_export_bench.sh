#!/usr/bin/env bash
# Times `dbf export` of a Visual FoxPro table (I, nullable C(30), Y, T, B,
# N(14,2), D, L and _NullFlags, a twentieth of the names null by flag)
# against the dBase III benchmark table of bench/export_bench.sh, per byte of
# table file: best of 3 runs of each format, whole process, output to a file
# in the same folder. The goal: the family table costs at most 1.3 times the
# dBase III table's time per byte.
#
#   bash bench/family_export_bench.sh            # 1,000,000 records each
#   RECORDS=3000000 bash bench/family_export_bench.sh
#
# Outside the test suite: speed goals are shown here, never by a timed test.
set -euo pipefail
cd "$(dirname "$0")/.."
records=${RECORDS:-1000000}

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dbf_command dbf_make_bench_table >/dev/null
dbf=$PWD/build/default/dbf
work=$(mktemp -d "${TMPDIR:-/tmp}/dbffamilybench.XXXXXX")
trap 'rm -rf "$work"' EXIT
./build/default/bench/dbf_make_bench_table "$work/plain.dbf" "$records"
python3 - "$work/family.dbf" "$records" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
fields = [("ID", "I", 4, 0, 0), ("NAME", "C", 30, 0, 2), ("PRICE", "Y", 8, 4, 0),
          ("STAMP", "T", 8, 0, 0), ("RATIO", "B", 8, 0, 0), ("AMOUNT", "N", 14, 2, 0),
          ("BORN", "D", 8, 0, 0), ("ACTIVE", "L", 1, 0, 0), ("_NullFlags", "0", 1, 0, 5)]
header_length = 32 + 32 * len(fields) + 1 + 263
record_length = 1 + sum(f[2] for f in fields)
header = struct.pack("<BBBBIHH", 0x30, 126, 12, 24, n, header_length, record_length)
header = header.ljust(29, b"\0") + b"\x03\0\0"
offset = 1
for name, kind, length, decimals, flags in fields:
    header += (name.encode().ljust(11, b"\0") + kind.encode() + struct.pack("<I", offset) +
               bytes([length, decimals, flags]) + b"\0" * 13)
    offset += length
header += b"\x0d" + b"\0" * 263
names = [s.encode("cp1252").ljust(30) for s in
         ("M\u00fcller, J\u00fcrgen", "Pe\u00f1a Nieto", "\u00c5se S\u00f8rensen",
          "Fran\u00e7ois L\u00e9vesque")]
record = struct.Struct("<ci30sqIId14s8sc1s")
with open(path, "wb") as out:
    out.write(header)
    chunk = []
    for i in range(1, n + 1):
        chunk.append(record.pack(b" ", i, names[i % 4], i * 12345 - 5000000,
                                 2440000 + i % 20000, i % 86400 * 1000, i / 7.0,
                                 b"%14.2f" % (i * 1.25 - 5000),
                                 b"%04d%02d%02d" % (1950 + i % 60, 1 + i % 12, 1 + i % 28),
                                 b"T" if i % 3 == 0 else b"F",
                                 b"\x01" if i % 20 == 0 else b"\x00"))
        if len(chunk) == 65536:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk) + b"\x1a")
PY
cat "$work/plain.dbf" "$work/family.dbf" >/dev/null # into the page cache

# best COMMAND...: the best wall time of 3 runs, in nanoseconds.
best() {
  local best_ns=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}
export_to() { "$dbf" export --format "$2" --output "$3" "$1"; }
# What writing the output alone costs: a copy of it from the page cache.
copy_of() { rm -f "$2" && cat "$1" >"$2"; }

plain_bytes=$(stat -c %s "$work/plain.dbf")
family_bytes=$(stat -c %s "$work/family.dbf")
printf '%s records; dBase III %s bytes, Visual FoxPro %s bytes, %s\n' "$records" \
  "$plain_bytes" "$family_bytes" "$(date -u +%F)"
printf '%-6s %9s %9s %10s %10s %11s %11s %9s\n' format "dBase III" family "per table" \
  "per output" "family out" "floor/table" ""
printf '%-6s %9s %9s %10s %10s %11s %11s\n' "" "s" "s" "byte" "byte" "copy s" "byte"
worst=0
for format in csv jsonl sql; do
  p=$(best export_to "$work/plain.dbf" "$format" "$work/out.plain")
  f=$(best export_to "$work/family.dbf" "$format" "$work/out.family")
  c=$(best copy_of "$work/out.family" "$work/out.copy")
  po=$(stat -c %s "$work/out.plain")
  fo=$(stat -c %s "$work/out.family")
  line=$(awk -v p="$p" -v f="$f" -v c="$c" -v pb="$plain_bytes" -v fb="$family_bytes" \
    -v po="$po" -v fo="$fo" -v fmt="$format" 'BEGIN {
      printf "%-6s %9.3f %9.3f %10.2f %10.2f %11.3f %11.2f", fmt, p / 1e9, f / 1e9,
        (f / fb) / (p / pb), (f / fo) / (p / po), c / 1e9, (c / fb) / (p / pb) }')
  echo "$line"
  r=$(echo "$line" | awk '{ print $4 }')
  worst=$(awk -v a="$worst" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
done
verdict=$(awk -v r="$worst" 'BEGIN { print (r <= 1.3 ? "met" : "NOT met") }')
echo "worst family / dBase III per table byte: $worst (goal <= 1.3: $verdict)"
echo "per output byte: the same ratio by bytes written; floor/table: copying the family's"
echo "output alone, per table byte, against the whole dBase III export per table byte"
