#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), seeded from tests/fixtures; every saved crash file in fuzz/crashes/ is
# replayed first. Only a crash, a sanitizer report or a hang fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVEX_FUZZ=ON -DNORVEX_TESTS=OFF -DNORVEX_BENCH=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  seeds="fuzz/seeds/${name%_fuzz}"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  if compgen -G "fuzz/crashes/${name%_fuzz}/*" >/dev/null; then
    echo "-- $name: replaying saved crash files"
    ASAN_OPTIONS=detect_leaks=0 "build-fuzz/$name" -runs=1 fuzz/crashes/"${name%_fuzz}"/*
  fi
  echo "-- $name: ${seconds}s"
  dirs=("$corpus")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  ASAN_OPTIONS=detect_leaks=0 "build-fuzz/$name" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=3072 -print_final_stats=0 "${dirs[@]}" 2>&1 | tail -3
done
