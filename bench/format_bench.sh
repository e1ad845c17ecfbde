#!/usr/bin/env bash
# Decode, correct and encode a 12-megapixel camera photo into each output
# format added for TIFF, WebP, HEIC and AVIF, next to the same conversion by
# `vips copy` (libvips-tools) and ImageMagick's convert (neither corrects
# colours). Prints the median wall time of RUNS runs of each.
# Usage: bench/format_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
photo=../shared/corpus/jpeg-photo/exifsamples_42_IndexError_OlympusEP3.jpg
[ -f "$photo" ] || { echo "format_bench: no photo $photo"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$photo" "$work/p.jpg"

source bench/median.sh
median() { # of the wall times of running "$@" $runs times
  echo "$(median_of "$runs" 'rm -f "$work"/p_new.* "$work"/out.*' "$@") s"
}

echo "12-megapixel JPEG (4032 x 3024) to each format, $(nproc) processors, median of $runs runs:"
printf '  %-6s %-22s %-14s %-14s\n' format "quenfix -a" "vips copy" "convert"
for format in tif webp heic avif; do
  q=$(median "$build/quenfix" -s -a "--$format" "$work/p.jpg")
  v=-
  command -v vips >/dev/null && v=$(median vips copy "$work/p.jpg" "$work/out.$format")
  c=-
  command -v convert >/dev/null && c=$(median convert "$work/p.jpg" "$work/out.$format")
  printf '  %-6s %-22s %-14s %-14s\n' "$format" "$q" "$v" "$c"
done
