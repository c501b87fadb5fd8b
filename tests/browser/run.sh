#!/usr/bin/env bash
# Runs the browser tests: installs playwright-core from the lock file, then
# drives Debian's Chromium (headless) against the real service.
#   NORVEX_TEST_SERVER  the norvex_test_server to start (default build/norvex_test_server)
#   NORVEX_CHROMIUM     the Chromium to drive (default /usr/bin/chromium)
# Screenshots of every page land in tests/browser/screenshots/.
set -euo pipefail
cd "$(dirname "$0")"
root="$(cd ../.. && pwd)"
export NORVEX_TEST_SERVER="${NORVEX_TEST_SERVER:-$root/build/norvex_test_server}"
export NORVEX_CHROMIUM="${NORVEX_CHROMIUM:-/usr/bin/chromium}"

if [[ ! -x "$NORVEX_CHROMIUM" ]]; then
  echo "Chromium not found at $NORVEX_CHROMIUM (./scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
if [[ ! -x "$NORVEX_TEST_SERVER" ]]; then
  echo "$NORVEX_TEST_SERVER not found: build the target norvex_test_server first" >&2
  exit 1
fi

npm ci --no-audit --no-fund --loglevel=error
rm -rf screenshots
exec node --test --test-concurrency=2 ./*.test.mjs
