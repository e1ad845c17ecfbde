#!/usr/bin/env bash
# Batch speed: 64 copies of the corpus camera photos corrected with
# `quenfix -a -s -o`, in parallel (the default), one file at a time on one
# thread (-t1), and one at a time in one process (the test build's
# sequential mode), next to `djpeg | cjpeg -quality 95` of the same files
# run nproc at a time. Prints the median wall time of RUNS runs of each and
# the ratios. Usage: bench/batch_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
corpus=../shared/corpus/jpeg-photo
[ -d "$corpus" ] || { echo "batch_bench: no corpus folder $corpus"; exit 0; }
command -v djpeg >/dev/null && command -v cjpeg >/dev/null ||
  { echo "batch_bench: djpeg and cjpeg are needed (libjpeg-turbo-progs)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
photos=("$corpus"/*.jpg)
for i in $(seq 0 63); do
  cp "${photos[$((i % ${#photos[@]}))]}" "$work/in/$(printf 'p%02d' "$i").jpg"
done
cores=$(nproc)

# median of the wall times (seconds) of running "$@" $runs times, each into
# a fresh output folder
source bench/median.sh
median() {
  median_of "$runs" 'rm -rf "$work/out" && mkdir "$work/out"' "$@"
}

peer() {
  find "$work/in" -name '*.jpg' -print0 |
    xargs -0 -P "$cores" -I{} sh -c 'djpeg "$1" | cjpeg -quality 95 > "$2/$(basename "$1")"' _ {} "$work/out"
}

par=$(median "$build/quenfix" -a -s -o "$work/out" "$work/in")
t1=$(median "$build/quenfix" -t1 -a -s -o "$work/out" "$work/in")
seq=$(QUENFIX_TEST_SEQUENTIAL=1 median "$build/tests/quenfix_hooks" -a -s -o "$work/out" "$work/in")
ref=$(median peer)
echo "64 camera photos ($(du -sh "$work/in" | cut -f1)), $cores processors, median of $runs runs:"
printf '  quenfix -a (parallel batch)          %7.3f s\n' "$par"
printf '  quenfix -t1 -a (one file, one thread) %6.3f s\n' "$t1"
printf '  one process, one file at a time      %7.3f s\n' "$seq"
printf '  djpeg | cjpeg -quality 95, %2d at once %6.3f s\n' "$cores" "$ref"
printf '  parallel / djpeg|cjpeg = %.2f (goal: at most 1.5 on 8 or more cores)\n' \
  "$(echo "$par / $ref" | bc -l)"
printf '  one process / parallel = %.2f\n' "$(echo "$seq / $par" | bc -l)"
