#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds
# (default 6), seeded from tests/fuzz/seeds and, where present, the shared
# corpus. Any crash fails the run; its input is kept in the work folder,
# whose path the run prints (the folder is removed only when all passed).
# Usage: tests/fuzz/run_fuzz.sh [SECONDS] [BUILD_DIR] [EXTRA libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-6}
build=${2:-build-fuzz}
shift $(( $# > 2 ? 2 : $# )) || true
source tests/fuzz/fuzz_env.sh
work=$(mktemp -d)
status=0
# Removed at the end only when nothing failed: a crash's input stays.
trap '[ $status -eq 0 ] && rm -rf "$work"' EXIT
passed=0
failed=0
for target in $targets; do
  mkdir -p "$work/$target"
  seed_dirs "$target" "$work/$target"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
       -artifact_prefix="$work/$target-" -print_final_stats=1 "$@" "${dirs[@]}" \
       > "$work/$target.log" 2>&1; then
    echo "fuzz_$target: FAILED"; tail -40 "$work/$target.log"; status=1; failed=$((failed + 1))
    ls "$work"/$target-* 2>/dev/null || true
  else
    runs=$(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}')
    echo "fuzz_$target: ${runs:-?} runs, no finding"; passed=$((passed + 1))
  fi
done
[ $status -eq 0 ] || echo "fuzz: crashing inputs and logs kept in $work"
echo "fuzz: $passed passed, $failed failed"
exit $status
