#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test Drux:
# the arm64 cross compiler, qemu user emulation with its binfmt handler, the
# arm64 libraries the runtime links (and the allocators the allocator
# benchmark compares with, LuaJIT for the fib and programs benchmarks and
# RE2 for the re benchmark), and the native tools for the sanitizer builds.
# Run as root. Idempotent, and quiet when everything is in place.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root" >&2
  exit 1
fi

native_pkgs=(cmake ninja-build ccache g++-aarch64-linux-gnu qemu-user qemu-user-binfmt lld
             g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libgmp-dev
             zlib1g-dev libzstd-dev libncurses-dev libssl-dev libmsgpack-dev python3 file
             # the command-line tool the zstd NIF module's output is checked with
             zstd
             # the code generator's library for the fuzz target that runs it natively
             "libasmjit-dev:$(dpkg --print-architecture)")
arm64_pkgs=(libstdc++6 libasan8 libubsan1 libasmjit-dev zlib1g-dev libzstd-dev libssl-dev
            libncurses-dev libgtest-dev libgmock-dev libgmp-dev libmsgpack-dev
            libjemalloc-dev libmimalloc-dev luajit libtbb-dev libre2-dev)
# Peers of the benchmarks only, with no architecture of their own (headers;
# the Go toolchain, which builds the Go peers of the benchmarks for arm64).
any_arch_pkgs=(libconcurrentqueue-dev golang-go)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  missing=(update)
fi
for p in "${native_pkgs[@]}" "${any_arch_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${arm64_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p:arm64" 2>/dev/null | grep -q "install ok installed" || missing+=("$p:arm64")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  want=()
  for p in "${missing[@]}"; do [ "$p" = update ] || want+=("$p"); done
  if [ "${#want[@]}" -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
  fi
fi

# Register the aarch64 binfmt handler so arm64 programs run directly, including
# programs the runtime itself starts.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-aarch64" ]; then
  conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  if [ -f "$conf" ]; then
    grep -v '^#' "$conf" | grep . | head -1 > "$binfmt/register" || true
  fi
fi
