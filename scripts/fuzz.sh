#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every kept regression input once, then
# fuzzes each target for SECONDS (default 60) from its kept corpus.
#
#   scripts/fuzz.sh [SECONDS]
#
# Exits non-zero on a finding: the input is left in build/fuzz/findings/.
# Keep it as a regression input under fuzz/regressions/<target>/ once the
# fault is mended. New corpus inputs go to build/fuzz/corpus/<target>/;
# scripts/fuzz.sh merges them into fuzz/corpus/<target>/ with --keep-corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
keep=0
for arg in "$@"; do
  case "$arg" in
    --keep-corpus) keep=1 ;;
    ''|*[!0-9]*) echo "usage: $0 [SECONDS] [--keep-corpus]" >&2; exit 2 ;;
    *) seconds="$arg" ;;
  esac
done

targets=(fuzz_read_packet fuzz_device_requests fuzz_heads fuzz_text)
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  # Every past finding, once each.
  if [ -d "fuzz/regressions/$name" ] && [ -n "$(ls -A "fuzz/regressions/$name")" ]; then
    if ! "$build/$t" "fuzz/regressions/$name"/* >"$build/$t.regressions.log" 2>&1; then
      echo "$t: a regression input fails again (see $build/$t.regressions.log)" >&2
      status=1
    fi
  fi
  mkdir -p "$build/corpus/$name" "fuzz/corpus/$name"
  echo "== $t: ${seconds}s"
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$name-" "$build/corpus/$name" "fuzz/corpus/$name" \
       >"$build/$t.log" 2>&1; then
    echo "$t: FINDING (see $build/$t.log and $build/findings/)" >&2
    tail -n 30 "$build/$t.log" >&2
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$build/$t.log" | sed "s/^/  /" || true
  if [ "$keep" = 1 ]; then
    "$build/$t" -merge=1 "fuzz/corpus/$name" "$build/corpus/$name" >/dev/null 2>&1
  fi
done
exit "$status"
