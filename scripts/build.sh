#!/usr/bin/env bash
# Sets the machine up (as root, when needed), builds the arm64 product (the
# release preset: optimised, assertions off, with the benchmarks) and checks
# it is an arm64 program that starts (it prints its version).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  scripts/setup.sh
fi
start=$SECONDS
cmake --preset release >/dev/null
cmake --build --preset release
echo "== release: build $((SECONDS - start)) s"
file build-release/drux
build-release/drux -V
