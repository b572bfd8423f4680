#!/usr/bin/env bash
# Builds and runs every test: the suite in the default preset (warnings as
# errors; the Python package's tests among them), a tiny benchmark run,
# formatting and clang-tidy over the code, each fuzz target for a bounded time
# (FUZZ_SECONDS per target, 45 by default), the suite as a 32-bit program,
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the threaded tests under ThreadSanitizer. Installs the Debian packages the
# tests need when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python package dbfio and its tests.
python_packages=(python3-dev pybind11-dev python3-numpy python3-pandas python3-pytest)

packages=(cmake g++ g++-multilib libgtest-dev googletest libbenchmark-dev faketime strace valgrind
  clang libclang-rt-14-dev clang-tidy clang-format pkg-config python3 python3-dbf python3-dbfread
  libshp-dev libcli11-dev postgresql sqlite3 libsqlite3-dev gdal-bin)
missing=()
for p in "${packages[@]}" "${python_packages[@]}"; do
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

# The Python package builds against Debian's interpreter (where numpy and
# pandas are installed), whatever python3 comes first on PATH.
python=(-DPython3_EXECUTABLE=/usr/bin/python3)

echo "== default build"
cmake --preset default -DDBF_WERROR=ON "${python[@]}" >/dev/null
cmake --build --preset default -j "$jobs"
# Every program must be there: a missing package would otherwise only leave
# its tests out.
for program in dbfdemo dbflist dbf sqlite/libdbfsqlite.so; do
  test -e "build/default/$program" || { echo "not built: $program"; exit 1; }
done
compgen -G "build/default/python/dbfio/_dbfio.*.so" >/dev/null ||
  { echo "not built: the Python package dbfio"; exit 1; }
ctest --preset default -j "$jobs"

echo "== benchmark, a tiny record count so that it cannot rot"
DBF_BENCH_RECORDS=1000 build/default/bench/dbf_bench --benchmark_min_time=0.01 >/dev/null
/usr/bin/python3 bench/python_bench.py build/default --records 1000 --quick >/dev/null

echo "== formatting"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

if command -v clang-tidy >/dev/null; then
  echo "== clang-tidy"
  git ls-files 'dbf/*.cc' 'report/*.cc' 'platform/*.cc' 'value/*.cc' 'memo/*.cc' 'family/*.cc' 'demo/*.cc' \
    'examples/*.cc' 'cli/*.cc' 'sqlite/*.cc' |
    xargs -P "$jobs" -n 1 clang-tidy -p build/default --quiet >build/default/clang-tidy.log 2>&1 ||
    { grep -v -E '^[0-9]+ warnings? generated' build/default/clang-tidy.log; exit 1; }
  clang-tidy -p build/default --quiet python/dbfio.cc >build/default/clang-tidy-python.log 2>&1 ||
    { grep -v -E '^[0-9]+ warnings? generated' build/default/clang-tidy-python.log; exit 1; }
fi

echo "== fuzzing, ${FUZZ_SECONDS:-45} s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in open create value memo family journal export sqlite; do
  work=build/fuzz/run/$target
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/$target/* "$work/corpus/"
  # Any finding fails the run; its input is left in $work/findings.
  build/fuzz/fuzz/${target}_fuzzer -max_total_time="${FUZZ_SECONDS:-45}" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/findings/" -print_final_stats=1 \
    "$work/corpus" fuzz/regressions/$target 2>"$work/log" || { tail -40 "$work/log"; exit 1; }
  grep -E "stat::number_of_executed_units" "$work/log" | sed "s/^/$target: /"
done

echo "== 32-bit build"
# Positions must stay 64-bit where off_t would not be. Left out: the runs
# under faketime, strace and valgrind (their 64-bit helpers do not follow a
# 32-bit program) and the install check (it builds natively).
cmake --preset m32 -DDBF_WERROR=ON >/dev/null
cmake --build --preset m32 -j "$jobs"
ctest --preset m32 -j "$jobs" \
  -E '^(Demo\.ListsTheSampleTableAndWritesItsBytes|Demo\.MakesOnlyTheSystemCallsTheDesignNeeds|dbfdemo_memcheck|install_consumers)$'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan -DDBF_WERROR=ON "${python[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
echo "== ThreadSanitizer: the thread test, the value tests and the command"
cmake --preset tsan -DDBF_WERROR=ON >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== benchmark under the sanitizers, a tiny record count"
ASAN_OPTIONS=detect_leaks=1 DBF_BENCH_RECORDS=100 build/asan/bench/dbf_bench \
  --benchmark_min_time=0.01 >/dev/null
