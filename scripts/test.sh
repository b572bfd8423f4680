#!/usr/bin/env bash
# Builds and runs every test: a normal build and one under AddressSanitizer
# and UndefinedBehaviorSanitizer, warnings as errors, then each fuzz target
# for a bounded time (FUZZ_SECONDS per target, 45 by default). Installs the
# Debian packages the tests need when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev libbenchmark-dev faketime strace valgrind clang libclang-rt-14-dev
  python3 python3-dbf python3-dbfread)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DDBF_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== fuzzing, ${FUZZ_SECONDS:-45} s per target"
CXX=clang++ cmake -S . -B build/fuzz -DDBF_BUILD_FUZZERS=ON -DDBF_BUILD_TESTS=OFF \
  -DDBF_BUILD_DEMO=OFF -DDBF_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
for target in open create; do
  work=build/fuzz/run/$target
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/$target/* "$work/corpus/"
  # Any finding fails the run; its input is left in $work/findings.
  build/fuzz/fuzz/${target}_fuzzer -max_total_time="${FUZZ_SECONDS:-45}" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/findings/" -print_final_stats=1 \
    "$work/corpus" fuzz/regressions/$target 2>"$work/log" || { tail -40 "$work/log"; exit 1; }
  grep -E "stat::number_of_executed_units" "$work/log" | sed "s/^/$target: /"
done

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:verify_asan_link_order=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DDBF_SANITIZE=ON -DDBF_BUILD_BENCHMARKS=OFF

