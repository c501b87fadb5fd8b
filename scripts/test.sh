#!/usr/bin/env bash
# Installs what the tests need, checks the C++ formatting, builds, and runs
# every test suite: unit tests (plain and under ASan+UBSan), HTTP tests
# against the real server, a short fuzz run of every fuzz target, and the
# browser tests.
set -euo pipefail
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

./scripts/install-deps.sh test

phase "format: clang-format --dry-run -Werror"
./scripts/check-format.sh

# Every option the tests depend on is given, whatever an earlier configure
# (./scripts/run.sh switches the tests off) left in the cache.
phase "build: release"
use_ninja build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_TESTS=ON -DNORVEX_BENCH=OFF \
  -DNORVEX_SANITIZE=OFF -DNORVEX_FUZZ=OFF >/dev/null
cmake --build build -j "$jobs"

# A stage that finds no tests fails (ctest --no-tests=error; pytest exits 5).
phase "unit tests"
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs")

phase "build: asan"
use_ninja build-asan
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON \
  -DNORVEX_TESTS=ON -DNORVEX_BENCH=OFF -DNORVEX_FUZZ=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
phase "unit tests under ASan+UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs")

phase "HTTP tests"
[[ -x build/norvex_test_server ]] || { echo "build/norvex_test_server was not built" >&2; exit 1; }
NORVEX_TEST_SERVER="$root/build/norvex_test_server" /usr/bin/python3 -m pytest -q tests/http

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  phase "fuzz: short run of every target"
  ./scripts/fuzz.sh 20
fi

if [[ -f tests/browser/package.json ]]; then
  phase "browser tests"
  ./tests/browser/run.sh
fi
phase "done"
echo "all test suites passed"
