#!/usr/bin/env bash
# Installs the library from BUILD_DIR into a fresh prefix, then builds and
# runs a tiny consumer once through find_package and once through pkg-config.
set -euo pipefail
build=$1
compiler=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix with space" >/dev/null
expected=$'RECORD:          2\r\nNAME: pear \r\nQTY:   7\r'  # $(...) drops the last line feed

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_PREFIX_PATH="$work/prefix with space" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$(cd "$work" && "$work/cmake-build/consumer" t1.dbf)
[ "$out" == "$expected" ] || { echo "find_package consumer printed: $out"; exit 1; }

# Moved after installation: the pkg-config file finds itself.
mv "$work/prefix with space" "$work/moved"
pcdir=$(dirname "$(find "$work/moved" -name dbf.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs dbf)
eval "\"$compiler\" \"$here/main.cc\" -o \"$work/pc-consumer\" $flags"
out=$(cd "$work" && "$work/pc-consumer" t2.dbf)
[ "$out" == "$expected" ] || { echo "pkg-config consumer printed: $out"; exit 1; }
echo "install consumers: 2 passed, 0 failed"
