#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), seeded from tests/fixtures; every saved crash file in fuzz/crashes/ is
# replayed first. A crash, any sanitizer report (AddressSanitizer or
# UndefinedBehaviorSanitizer) or a hang fails the run, and the input that
# caused it is saved in build-fuzz/crashes/<target>/.
#   ./scripts/fuzz.sh --build-only   builds the targets and runs none
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then
  build_only=1
  shift
fi
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVEX_FUZZ=ON -DNORVEX_TESTS=OFF -DNORVEX_BENCH=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
((build_only)) && exit 0

# UndefinedBehaviorSanitizer only prints its reports unless told to stop: a
# stop is a crash to libFuzzer, which then saves the input.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs one fuzz target with the given arguments; its output goes to LOG. Fails
# when the target fails or when its output holds a sanitizer report anyway.
run_target() {
  local log="$1" binary="$2"
  shift 2
  local status=0
  "$binary" "$@" >"$log" 2>&1 || status=$?
  if ((status == 0)) && grep -qE '^SUMMARY: [A-Za-z]+Sanitizer|: runtime error: ' "$log"; then
    status=1
  fi
  if ((status != 0)); then
    grep -E 'ERROR|WARNING|SUMMARY|runtime error|Test unit written|artifact_prefix|^ +#[0-9]' \
      "$log" | head -60 || true
    echo "FAILED: $binary (exit $status); full output in $log" >&2
    return 1
  fi
}

# Replays the saved crash files of one target, then fuzzes it for SECONDS.
fuzz_one() {
  local name="$1"
  local area="${name%_fuzz}"
  local seeds="fuzz/seeds/$area"
  local corpus="build-fuzz/corpus/$name"
  local saved="build-fuzz/crashes/$name/"
  local log="build-fuzz/$name.log"
  mkdir -p "$corpus" "$saved"
  if compgen -G "fuzz/crashes/$area/*" >/dev/null; then
    echo "-- $name: replaying saved crash files"
    run_target "$log" "build-fuzz/$name" -runs=1 -artifact_prefix="$saved" \
      fuzz/crashes/"$area"/* || return 1
  fi
  local dirs=("$corpus")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  run_target "$log" "build-fuzz/$name" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=3072 -print_final_stats=0 -artifact_prefix="$saved" "${dirs[@]}" || return 1
  echo "-- $name: ${seconds}s"
  tail -3 "$log"
}

# The targets run side by side, one per core; every one runs to its end and
# the run fails when any of them failed.
parallel="$(nproc)"
failed=0
running=0
for name in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  echo "fuzz: a target failed (see above)" >&2
  exit 1
fi
