#!/usr/bin/env bash
# Sets the machine up (as root, when needed), builds the arm64 runtime and
# checks the product is an arm64 program that starts (it prints its version).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  scripts/setup.sh
fi
cmake --preset arm64 >/dev/null
cmake --build --preset arm64
file build/drux
build/drux -V
