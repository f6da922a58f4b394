#!/usr/bin/env bash
# The whole test command (the README's; .ci/run calls exactly this). Installs
# what is missing, then builds and runs, in this order:
#
#   layers the include layers of the core's folders (scripts/check-layers.sh)
#   format every C and C++ file as .clang-format says (scripts/check-format.sh)
#   plain  the ordinary build (build/) and its test suite
#   clang  the Clang build with the lock annotations checked (preset clang,
#          build-clang/, -Wthread-safety -Werror) and the same suite
#   asan   the AddressSanitizer + UndefinedBehaviorSanitizer build (preset
#          asan, build-asan/) and the same suite
#   tsan   the ThreadSanitizer build (preset tsan, build-tsan/) and the suite
#   fuzz   the libFuzzer harnesses (preset fuzz, build-fuzz/), each run for a
#          bounded time from its seed corpus in tests/fuzz/corpus/
#
# Each step prints its result as soon as it ends, the ordinary one first so
# that a plain failure shows early; later steps run even after a failure. A
# summary closes the output. Exits non-zero when any step failed.
#
# Environment: DVRCORE_BUILD_DIR (the ordinary build directory, default
# build/), DVRCORE_FUZZ_SECONDS (time per fuzzer, default 60).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DVRCORE_BUILD_DIR:-$root/build}"
fuzz_seconds="${DVRCORE_FUZZ_SECONDS:-60}"
jobs="$(nproc)"
fuzzers=(fuzz_ipc_receive fuzz_xml_settings fuzz_event_entry)

bash "$root/scripts/install-deps.sh" || { echo "test.sh: installing the dependencies failed" >&2; exit 1; }
cd "$root"

summary=()
failed=0
script_start=$SECONDS

# step <name> <command...>: runs the command, prints and records its result.
step() {
  local name="$1"
  shift
  local start=$SECONDS
  echo
  echo "==== $name"
  if "$@"; then
    result="passed"
  else
    result="FAILED"
    failed=1
  fi
  local line
  line="$(printf '%-28s %-7s %4d:%02d' "$name" "$result" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))"
  summary+=("$line")
  echo "==== $line"
}

# Every build here stops at a warning: the plain one by DVRCORE_WERROR, the
# presets by their own setting of it.
plain_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDVRCORE_WERROR=ON && cmake --build "$build" -j "$jobs"
}
plain_suite() {
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}
preset_build() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"
}
preset_suite() {
  ctest --preset "$1" -j "$jobs"
}

# One fuzzer for fuzz_seconds on its seeds plus what it finds now (kept in
# build-fuzz/fuzz-runs/<name>/corpus, never in the tree). A crash, leak or
# failed check leaves its input in build-fuzz/fuzz-runs/<name>/artifacts.
run_fuzzer() {
  local name="$1"
  local work="$root/build-fuzz/fuzz-runs/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if "$root/build-fuzz/bin/$name" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$root/tests/fuzz/corpus/$name" > "$work/log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$work/log" | tail -n 1
    return 0
  fi
  tail -n 60 "$work/log"
  echo "$name found a problem; its input:"
  ls -1 "$work/artifacts"/* 2>/dev/null
  echo "Reproduce with: build-fuzz/bin/$name <input>; keep the input as a regression case (tests/fuzz/README.md)."
  return 1
}

step "include layers" scripts/check-layers.sh
step "format" scripts/check-format.sh
step "plain build" plain_build
step "plain suite" plain_suite
step "clang build" preset_build clang
step "clang suite" preset_suite clang
step "asan build" preset_build asan
step "asan suite" preset_suite asan
step "tsan build" preset_build tsan
step "tsan suite" preset_suite tsan
step "fuzz build" preset_build fuzz
if [ "$result" = passed ]; then
  for fuzzer in "${fuzzers[@]}"; do step "fuzz $fuzzer" run_fuzzer "$fuzzer"; done
fi

echo
echo "==== summary ($(nproc) cores)"
for line in "${summary[@]}"; do echo "  $line"; done
printf '  %-28s %-7s %4d:%02d\n' "total" "$([ "$failed" -eq 0 ] && echo passed || echo FAILED)" \
  $(((SECONDS - script_start) / 60)) $(((SECONDS - script_start) % 60))
exit "$failed"
