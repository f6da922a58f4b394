#!/usr/bin/env bash
# Installs what is missing, builds dvrcore, and runs it in a demo working
# directory (demo/ under the build directory). Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DVRCORE_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"

demo="$build/demo"
mkdir -p "$demo"
cd "$demo"
exec "$build/bin/dvrcore"
