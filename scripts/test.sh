#!/usr/bin/env bash
# Builds and runs the whole test suite: the arm64 build under qemu-aarch64,
# then the native ThreadSanitizer and AddressSanitizer+UBSan builds of the
# portable layers. Pass preset names to run only those (arm64, tsan, asan).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(arm64 tsan asan)
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
    ctest --preset "$preset" -j "$jobs"
done
