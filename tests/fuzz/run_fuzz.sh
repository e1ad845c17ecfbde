#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds
# (default 6), seeded from tests/fuzz/seeds and, where present, the shared
# corpus. Any crash fails the run; its input is left in the work folder.
# Usage: tests/fuzz/run_fuzz.sh [SECONDS] [BUILD_DIR] [EXTRA libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-6}
build=${2:-build-fuzz}
shift $(( $# > 2 ? 2 : $# )) || true
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUENFIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null

corpus=../shared/corpus
declare -A shared=(
  [bmp]="bmp bmp-bad" [jpeg]="jpeg-photo jpeg-exif-min jpeg-coding jpeg-bad" [png]="png"
  [pnm]="pnm pnm-bad" [ras]="ras" [mif]="" [pgx]="pgx" [jp2]="jp2 jp2-bad" [cmdline]=""
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
status=0
for target in bmp jpeg png pnm ras mif pgx jp2 cmdline; do
  mkdir -p "$work/$target"
  dirs=("$work/$target" "tests/fuzz/seeds/$target")
  [ -d "tests/fuzz/crashes/$target" ] && dirs+=("tests/fuzz/crashes/$target")
  for d in ${shared[$target]}; do [ -d "$corpus/$d" ] && dirs+=("$corpus/$d"); done
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
       -artifact_prefix="$work/$target-" -print_final_stats=1 "$@" "${dirs[@]}" \
       > "$work/$target.log" 2>&1; then
    echo "fuzz_$target: FAILED"; tail -40 "$work/$target.log"; status=1
    ls "$work"/$target-* 2>/dev/null || true
  else
    runs=$(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}')
    echo "fuzz_$target: ${runs:-?} runs, no finding"
  fi
done
exit $status
