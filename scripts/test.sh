#!/usr/bin/env bash
# Builds and runs the whole test suite: the arm64 build under qemu-aarch64,
# then the native ThreadSanitizer and AddressSanitizer+UBSan builds of the
# portable layers, each with the time its build and its tests took. Pass
# preset names to run only those (arm64, tsan, asan).
# As root it first sets the machine up (quick when that is already done).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  scripts/setup.sh
fi
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(arm64 tsan asan)
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  built=$SECONDS
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset: build $((built - start)) s, tests $((SECONDS - built)) s"
done
