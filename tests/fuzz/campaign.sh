#!/usr/bin/env bash
# The long fuzzing campaign: every target at once, each until it has run
# RUNS inputs (default 10 million) or SECONDS have passed (default 3600).
# Work corpora and findings go to WORK (default /tmp/quenfix-fuzz).
# Usage: tests/fuzz/campaign.sh [RUNS] [SECONDS] [WORK]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10000000}
seconds=${2:-3600}
work=${3:-/tmp/quenfix-fuzz}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUENFIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
corpus=../shared/corpus
declare -A shared=(
  [bmp]="bmp bmp-bad" [jpeg]="jpeg-photo jpeg-exif-min jpeg-coding jpeg-bad" [png]="png"
  [pnm]="pnm pnm-bad" [ras]="ras" [mif]="" [pgx]="pgx" [jp2]="jp2 jp2-bad" [cmdline]=""
)
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
mkdir -p "$work"
for target in bmp jpeg png pnm ras mif pgx jp2 cmdline; do
  mkdir -p "$work/$target" "$work/findings"
  dirs=("$work/$target" "tests/fuzz/seeds/$target")
  for d in ${shared[$target]}; do [ -d "$corpus/$d" ] && dirs+=("$corpus/$d"); done
  "$build/tests/fuzz/fuzz_$target" -runs="$runs" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -artifact_prefix="$work/findings/$target-" -print_final_stats=1 "${dirs[@]}" \
    > "$work/$target.log" 2>&1 &
done
wait
for target in bmp jpeg png pnm ras mif pgx jp2 cmdline; do
  echo "$target: $(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs," \
       "$(ls "$work/findings" | grep -c "^$target-" || true) findings"
done
