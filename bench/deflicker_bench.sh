#!/usr/bin/env bash
# A 100-frame series (the sample photo, its exposure flickering by a few
# percent) corrected with and without --deflicker, whose first pass reads
# every frame once more. Prints the median wall time of RUNS runs of each
# and their ratio.
# Usage: bench/deflicker_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
command -v convert >/dev/null || { echo "deflicker_bench: no ImageMagick convert"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
for i in $(seq -w 0 99); do
  convert samples/landscape.bmp -resize 400% -evaluate multiply "0.$((88 + 10#$i % 7 * 3))" "$work/in/f$i.jpg"
done
source bench/median.sh
plain=$(median_of "$runs" 'rm -f "$work"/out/*' "$build/quenfix" -s -a -o "$work/out" "$work/in")
steady=$(median_of "$runs" 'rm -f "$work"/out/*' "$build/quenfix" -s --deflicker -o "$work/out" "$work/in")
echo "100 frames of 1280 x 848, $(nproc) processors, median of $runs runs:"
echo "  -a            $plain s"
echo "  --deflicker   $steady s"
echo "  ratio: $(echo "scale=2; $steady / $plain" | bc)"
