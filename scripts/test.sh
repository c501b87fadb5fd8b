#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite:
#   unit tests (plain and under ASan+UBSan), HTTP tests against the real
#   server, a short fuzz run of every fuzz target, and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
phase() { echo "== $1 ($(( SECONDS / 60 ))m$(( SECONDS % 60 ))s) =="; }

./scripts/install-deps.sh test

phase "build: release"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_BENCH=OFF >/dev/null
cmake --build build -j "$jobs"

phase "unit tests"
(cd build && ctest --output-on-failure -j "$jobs")

phase "build: asan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON \
  -DNORVEX_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
phase "unit tests under ASan+UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

phase "HTTP tests"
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
