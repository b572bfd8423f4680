#!/usr/bin/env bash
# Builds and runs every test: the suite in the default preset (warnings as
# errors; the Python package's tests among them), a tiny benchmark run,
# formatting and clang-tidy over the code, each fuzz target for a bounded time
# (FUZZ_SECONDS per target, 45 by default), the suite as a 32-bit program,
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threaded tests under ThreadSanitizer, and a plain build with none of the
# optional packages. Installs the Debian packages the tests need when they
# are missing.
#
# The stages run side by side: two queues of builds (each build with all
# cores), every preset's tests as soon as its build is done, clang-tidy and
# the fuzz targets beside them. Each stage writes build/logs/STAGE.log; the
# first stage to fail stops the others and its log's end is printed.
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
fuzz_seconds=${FUZZ_SECONDS:-45}
fuzz_targets=(open create value memo family journal header export sqlite)

# The Python package builds against Debian's interpreter (where numpy and
# pandas are installed), whatever python3 comes first on PATH.
python=(-DPython3_EXECUTABLE=/usr/bin/python3)
# Every part the packages above bring must be built: a missing one stops the
# configure instead of quietly leaving its tests out.
# (The 32-bit build has no 32-bit SQLite to link, nor a 32-bit interpreter.)
required=(-DDBF_BUILD_CLI=REQUIRED -DDBF_BUILD_TESTS=REQUIRED)
required_64=("${required[@]}" -DDBF_BUILD_SQLITE=REQUIRED -DDBF_BUILD_PYTHON=REQUIRED)

logs=build/logs
rm -rf "$logs" && mkdir -p "$logs"
start=$SECONDS
main=$$
say() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }

# step STAGE WHAT COMMAND...: runs COMMAND with its output appended to the
# stage's log; on failure prints the log's end and fails.
step() {
  local stage=$1 what=$2
  shift 2
  local began=$SECONDS
  say "$stage: $what"
  if ! "$@" >>"$logs/$stage.log" 2>&1; then
    say "$stage: FAILED: $what"
    tail -n 80 "$logs/$stage.log"
    echo "(the whole log: $logs/$stage.log)"
    kill -USR1 "$main" 2>/dev/null || true  # stops the other stages at once
    return 1
  fi
  say "$stage: $what: done in $((SECONDS - began)) s"
}

configure() {  # configure STAGE PRESET ARGS...
  local stage=$1 preset=$2
  shift 2
  step "$stage" "configure" cmake --preset "$preset" -DDBF_WERROR=ON "$@"
}

default_tests() {
  # Every program must be there: a missing package would otherwise only
  # leave its tests out.
  local program
  for program in dbfdemo dbflist dbf sqlite/libdbfsqlite.so; do
    test -e "build/default/$program" || { echo "not built: $program"; return 1; }
  done
  compgen -G "build/default/python/dbfio/_dbfio.*.so" >/dev/null ||
    { echo "not built: the Python package dbfio"; return 1; }
  ctest --preset default -j "$jobs"
}

tiny_benchmarks() {
  # A tiny record count, so that the benchmarks cannot rot.
  DBF_BENCH_RECORDS=1000 build/default/bench/dbf_bench --benchmark_min_time=0.01 >/dev/null
  /usr/bin/python3 bench/python_bench.py build/default --records 1000 --quick >/dev/null
}

asan_benchmark() {
  ASAN_OPTIONS=detect_leaks=1 DBF_BENCH_RECORDS=100 build/asan/bench/dbf_bench \
    --benchmark_min_time=0.01 >/dev/null
}

clang_tidy() {
  # The slowest files first (the SQLite module takes longest by far), so
  # that none of them starts last.
  { git ls-files 'sqlite/*.cc' && git ls-files 'cli/*.cc' 'python/dbfio.cc' &&
    git ls-files 'dbf/*.cc' 'report/*.cc' 'platform/*.cc' 'value/*.cc' 'memo/*.cc' 'family/*.cc' \
      'scan/*.cc' 'cpp/*.cc' 'demo/*.cc' 'examples/*.cc'; } |
    xargs -P "$jobs" -n 1 clang-tidy -p build/default --quiet >"$logs/clang-tidy.out" 2>&1 ||
    { grep -v -E '^[0-9]+ warnings? generated' "$logs/clang-tidy.out"; return 1; }
}

fuzz_all() {
  # Every target at once, each for FUZZ_SECONDS; any finding fails the run
  # and its input is left in build/fuzz/run/TARGET/findings.
  local target work failed=0 pids=()
  for target in "${fuzz_targets[@]}"; do
    work=build/fuzz/run/$target
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/findings"
    cp fuzz/corpus/$target/* "$work/corpus/"
    build/fuzz/fuzz/${target}_fuzzer -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$work/findings/" -print_final_stats=1 \
      "$work/corpus" fuzz/regressions/$target 2>"$work/log" &
    pids+=($!)
  done
  local i=0
  for target in "${fuzz_targets[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "${target}_fuzzer failed:" && tail -40 "build/fuzz/run/$target/log"
      failed=1
    fi
    grep -E "stat::number_of_executed_units" "build/fuzz/run/$target/log" | sed "s/^/$target: /"
    i=$((i + 1))
  done
  return $failed
}

plain_build() {
  # What a user with only a compiler and CMake gets: the library, the
  # demonstration and dbflist, and a summary of what was left out.
  local dir=build/plain
  rm -rf "$dir"
  cmake -S . -B "$dir" --no-warn-unused-cli -DDBF_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >"$dir.log"
  cat "$dir.log"
  local part
  for part in "dbf command (cli/)" "SQLite module (sqlite/)" "tests" "benchmarks (bench/)" \
    "dbfio (python/)"; do
    grep -q -F -- "$part" "$dir.log" || { echo "the summary names no $part"; return 1; }
  done
  grep -q -F "left out: CLI11 not found (Debian: libcli11-dev)" "$dir.log" ||
    { echo "the summary does not say the command is left out"; return 1; }
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ./dbfdemo >/dev/null && ctest --output-on-failure)
  # dbfio's own dependency, with the command there: a configure suffices.
  rm -rf "$dir-python"
  cmake -S . -B "$dir-python" -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON "${python[@]}" \
    >"$dir-python.log"
  grep -F "dbfio (python/)" "$dir-python.log"
  grep -q -F "left out: pybind11 not found (Debian: pybind11-dev)" "$dir-python.log" ||
    { echo "the summary does not say dbfio is left out for want of pybind11"; return 1; }
}

# The stages. Each runs as its own process group, so that a failure can stop
# the others' builds and tests too.
set -m
stage_tidy() {
  step clang-tidy "clang-tidy" clang_tidy
}
stage_format() {
  step format "clang-format" bash -c "git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror" ||
    return 1
  step plain "configure and build without the optional packages" plain_build
}
stage_fuzz_run() {
  step fuzz "${fuzz_seconds} s per target, side by side" fuzz_all || return 1
  grep -h "stat::number_of_executed_units" "$logs/fuzz.log" | sed 's/^/    /'
}
stage_m32_tests() {
  # Left out: the runs under faketime, strace and valgrind (their 64-bit
  # helpers do not follow a 32-bit program) and the install check (it builds
  # natively); the layers test has nothing 32-bit about it.
  step m32 tests ctest --preset m32 -j "$jobs" \
    -E '^(Demo\.ListsTheSampleTableAndWritesItsBytes|Demo\.MakesOnlyTheSystemCallsTheDesignNeeds|dbfdemo_memcheck|install_consumers|layers)$'
}
stage_asan_tests() {
  # The layers test reads only the sources, which the default preset's run
  # has checked.
  step asan tests ctest --preset asan -j "$jobs" -E '^layers$' || return 1
  step asan "benchmark, a tiny record count" asan_benchmark
}
stage_tsan_tests() {
  step tsan "tests: the thread test, the value tests and the command" ctest --preset tsan -j "$jobs"
}

# A failing step signals here (see step).
failed=0
trap 'failed=1' USR1
pids=()
launch() {  # launch STAGE-FUNCTION: runs it in the background
  "$1" &
  pids+=($!)
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -- -"$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # so that the cleanup runs when CI cancels the job

# The configure steps first, one after another (quick, and clang-tidy needs
# the default one's compile_commands.json).
configure default default "${python[@]}" "${required_64[@]}" -DDBF_BUILD_BENCHMARKS=REQUIRED
# The fuzz targets: clang with libFuzzer (export and sqlite need the command's
# code and SQLite).
step fuzz configure cmake --preset fuzz -DDBF_BUILD_CLI=REQUIRED -DDBF_BUILD_SQLITE=REQUIRED
# 32-bit: positions must stay 64-bit where off_t would not be.
configure m32 m32 "${required[@]}"
configure asan asan "${python[@]}" "${required_64[@]}" -DDBF_BUILD_BENCHMARKS=REQUIRED
configure tsan tsan "${required[@]}"

launch stage_format
launch stage_tidy
# Two build queues; each preset's tests start as soon as its build is done.
# The sanitizers' tests take longest, so their build goes first.
queue_one() {
  step asan build cmake --build --preset asan -j "$jobs" || return 1
  stage_asan_tests &
  local asan_tests=$!
  step default build cmake --build --preset default -j "$jobs" || return 1
  { step default tests default_tests && step default benchmarks tiny_benchmarks; } &
  local default_tests=$!
  wait $default_tests && wait $asan_tests
}
queue_two() {
  step fuzz build cmake --build --preset fuzz -j "$jobs" || return 1
  step tsan build cmake --build --preset tsan -j "$jobs" || return 1
  stage_tsan_tests &
  local tsan_tests=$!
  step m32 build cmake --build --preset m32 -j "$jobs" || return 1
  stage_m32_tests &
  local m32_tests=$!
  # The fuzz targets once the builds of this queue are done, so that they
  # get the cores the compilers had.
  stage_fuzz_run || return 1
  wait $tsan_tests && wait $m32_tests
}
launch queue_one
launch queue_two

status=0
while [ ${#pids[@]} -gt 0 ]; do
  done_pid=""
  if wait -n -p done_pid "${pids[@]}"; then
    rc=0
  else
    rc=$?
  fi
  if [ "$failed" -ne 0 ]; then
    rc=1
  fi
  for i in "${!pids[@]}"; do
    if [ "${pids[$i]}" = "${done_pid:-}" ]; then
      unset "pids[$i]"
    fi
  done
  pids=("${pids[@]}")
  if [ "$rc" -ne 0 ]; then
    status=$rc
    say "a stage failed; stopping the others"
    break
  fi
done
[ "$status" -eq 0 ] && say "all stages passed"
exit "$status"
