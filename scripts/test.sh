#!/usr/bin/env bash
# Installs what is missing, builds dvrcore with its tests, and runs the whole
# test suite. Exits non-zero when any test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DVRCORE_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
