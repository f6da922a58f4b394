#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format
# says; prints the files that are not and exits 1. To format the tree:
#   git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
while IFS= read -r file; do
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    status=1
  fi
done < <(git ls-files '*.c' '*.cpp' '*.h')
(( status == 0 )) && echo "format: every file as .clang-format says"
exit $status
