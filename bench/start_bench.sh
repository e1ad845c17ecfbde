#!/usr/bin/env bash
# The cost of a start: a 2 x 2 picture corrected as PNG, as TIFF and as
# JPEG, each the whole program from exec to exit, so that what a format's
# recognition and libraries cost at start shows (an ordinary TIFF
# once loaded the raw module, LibRaw and libexiv2). Prints the median wall
# time of RUNS starts of each and the TIFF's ratio to the PNG's.
# Usage: bench/start_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v convert >/dev/null || { echo "start_bench: no ImageMagick convert"; exit 0; }
convert -size 2x2 xc:'#c86432' "$work/p.png"
convert "$work/p.png" "$work/p.tif"
convert "$work/p.png" "$work/p.jpg"

source bench/median.sh
echo "a 2 x 2 picture, -a, whole program starts, median of $runs:"
declare -A took
for f in p.png p.tif p.jpg; do
  took[$f]=$(median_of "$runs" 'rm -f "$work"/p_new.*' "$build/quenfix" -s -a "$work/$f")
  printf '  %-6s %s s\n' "${f#p.}" "${took[$f]}"
done
echo "  tif / png: $(echo "scale=2; ${took[p.tif]} / ${took[p.png]}" | bc)"
