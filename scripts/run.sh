#!/usr/bin/env bash
# Installs what the build needs, builds a Release binary and starts the service
# on http://127.0.0.1:8000 (build/norvex, with build/frontend beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build
# A build folder made by another generator cannot be configured again with
# Ninja: its cache is dropped (the build starts over).
if [[ -f build/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_TESTS=OFF -DNORVEX_BENCH=OFF \
  -DNORVEX_SANITIZE=OFF -DNORVEX_FUZZ=OFF
cmake --build build --target norvex
exec ./build/norvex
