#!/usr/bin/env bash
# The long fuzzing campaign: every target at once, each until it has run
# RUNS inputs (default 10 million) or SECONDS have passed (default 3600).
# Work corpora and findings go to WORK (default /tmp/quenfix-fuzz).
# QUENFIX_FUZZ_ONLY="tiff heif" runs only those targets.
# Usage: tests/fuzz/campaign.sh [RUNS] [SECONDS] [WORK]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10000000}
seconds=${2:-3600}
work=${3:-/tmp/quenfix-fuzz}
build=build-fuzz
source tests/fuzz/fuzz_env.sh
targets=${QUENFIX_FUZZ_ONLY:-$targets}
mkdir -p "$work"
for target in $targets; do
  mkdir -p "$work/$target" "$work/findings"
  seed_dirs "$target" "$work/$target"
  "$build/tests/fuzz/fuzz_$target" -runs="$runs" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -artifact_prefix="$work/findings/$target-" -print_final_stats=1 "${dirs[@]}" \
    > "$work/$target.log" 2>&1 &
done
wait
for target in $targets; do
  echo "$target: $(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs," \
       "$(ls "$work/findings" | grep -c "^$target-" || true) findings"
done
