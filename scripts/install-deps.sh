#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking dvrcore need.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev        # Boost.Asio with Boost.System
  libtinyxml-dev                          # TinyXML (called, never copied into the tree)
  libgoogle-perftools-dev                 # tcmalloc_minimal, the executable's allocator
  libgtest-dev libgmock-dev               # GoogleTest for the test suite
  libbenchmark-dev                        # Google Benchmark for bench/
  clang libclang-rt-14-dev                # libFuzzer and the sanitizer runtimes
  libcap2-bin                             # capsh/getpcaps, used by the privilege tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
