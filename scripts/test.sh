#!/usr/bin/env bash
# Installs what the tests need, checks the C++ formatting, builds, and runs
# every test suite: unit tests (plain and under ASan+UBSan), HTTP tests
# against the real server, a short fuzz run of every fuzz target, and the
# browser tests.
#
# With --with-tsan it also builds the unit tests and the test server under
# ThreadSanitizer and runs the unit tests and the HTTP tests against them.
# That doubles the command's time on a small machine (about 39 instead of 25
# minutes on two cores), so the everyday command leaves it out.
#
# Test stages that leave a core idle (the HTTP and browser tests wait on the
# server and on Chromium) run in the background beside the next build, each
# with a log of its own under build-logs/; the command fails when any of them
# failed, and prints the failing log.
set -euo pipefail
with_tsan=0
for arg in "$@"; do
  case "$arg" in
    --with-tsan) with_tsan=1 ;;
    *) echo "usage: $0 [--with-tsan]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
phase() { echo "== $1 ($(( SECONDS / 60 ))m$(( SECONDS % 60 ))s) =="; }
# A build folder made by another generator cannot be configured again with
# Ninja: its cache is dropped (the build starts over).
use_ninja() {
  if [[ -f "$1/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$1/CMakeCache.txt"; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
}

# ---- stages in the background ----
logs="$root/build-logs"
rm -rf "$logs"
mkdir -p "$logs"
background_pids=()
background_names=()
# Runs `name` (a command and its arguments) in the background, its output in
# build-logs/<name>.log.
in_background() {
  local name="$1"
  shift
  echo "== $name: started in the background ($(( SECONDS / 60 ))m$(( SECONDS % 60 ))s), log in build-logs/$name.log =="
  (
    start=$SECONDS
    status=0
    "$@" || status=$?
    echo "-- $name: exit $status after $(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s"
    exit "$status"
  ) >"$logs/$name.log" 2>&1 &
  background_pids+=("$!")
  background_names+=("$name")
}
# Waits for every background stage; fails, with the failing logs printed,
# when any of them failed.
wait_background() {
  local failed=0 i
  for i in "${!background_pids[@]}"; do
    local name="${background_names[$i]}"
    if wait "${background_pids[$i]}"; then
      echo "== $name: passed ($(tail -n 1 "$logs/$name.log" | sed 's/^-- [^:]*: //')) =="
    else
      echo "== $name: FAILED; its log (build-logs/$name.log) follows ==" >&2
      cat "$logs/$name.log" >&2
      failed=1
    fi
  done
  background_pids=()
  background_names=()
  ((failed == 0)) || { echo "a test stage failed (see above)" >&2; exit 1; }
}
# A stage still running when the command fails is ended with it.
end_background() {
  local pid
  for pid in "${background_pids[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
}
trap end_background EXIT

# ---- the test stages ----
# A stage that finds no tests fails (ctest --no-tests=error; pytest exits 5).
http_tests() {
  NORVEX_TEST_SERVER="$1" /usr/bin/python3 -m pytest -q tests/http
}

# The HTTP tests against the ThreadSanitizer server: every report of the
# server (and of norvex-batch, which the tests run beside it) lands in a file
# of build-tsan/tsan-reports/, and one such file fails the stage, whether or
# not the tests noticed.
tsan_http_tests() {
  local reports="$root/build-tsan/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  TSAN_OPTIONS="suppressions=$root/tests/tsan_suppressions.txt log_path=$reports/report second_deadlock_stack=1" \
    http_tests "$root/build-tsan/norvex_test_server" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "ThreadSanitizer reported the races above in the test server" >&2
    return 1
  fi
  return "$status"
}

browser_tests() {
  ./tests/browser/run.sh
}

./scripts/install-deps.sh test

phase "format: clang-format --dry-run -Werror"
./scripts/check-format.sh

# Every option the tests depend on is given, whatever an earlier configure
# (./scripts/run.sh switches the tests off) left in the cache.
phase "build: release"
use_ninja build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_TESTS=ON -DNORVEX_BENCH=OFF \
  -DNORVEX_SANITIZE=OFF -DNORVEX_TSAN=OFF -DNORVEX_FUZZ=OFF >/dev/null
cmake --build build -j "$jobs"

phase "unit tests"
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs")

[[ -x build/norvex_test_server ]] || { echo "build/norvex_test_server was not built" >&2; exit 1; }
in_background "HTTP tests" http_tests "$root/build/norvex_test_server"
if [[ -f tests/browser/package.json ]]; then
  in_background "browser tests" browser_tests
fi

phase "build: asan"
use_ninja build-asan
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON -DNORVEX_TSAN=OFF \
  -DNORVEX_TESTS=ON -DNORVEX_BENCH=OFF -DNORVEX_FUZZ=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
wait_background

phase "unit tests under ASan+UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs")

# The unit tests and the test server (with norvex-batch, which the HTTP tests
# run) under ThreadSanitizer. A report stops the test that made it, which
# then fails.
if ((with_tsan)); then
  phase "build: tsan"
  use_ninja build-tsan
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEX_TSAN=ON -DNORVEX_SANITIZE=OFF \
    -DNORVEX_TESTS=ON -DNORVEX_BENCH=OFF -DNORVEX_FUZZ=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target unit_tests norvex_test_server norvex-batch

  phase "unit tests under TSan"
  (cd build-tsan &&
    TSAN_OPTIONS="suppressions=$root/tests/tsan_suppressions.txt halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure --no-tests=error -j "$jobs")

  in_background "HTTP tests against the TSan server" tsan_http_tests
fi

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  phase "build: fuzz targets"
  ./scripts/fuzz.sh --build-only
  wait_background
  phase "fuzz: short run of every target"
  ./scripts/fuzz.sh 20
fi
wait_background

phase "done"
echo "all test suites passed"
