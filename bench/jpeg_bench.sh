#!/usr/bin/env bash
# JPEG decode and encode on several threads: for the corpus's camera JPEGs
# with restart markers, a 17.9-megapixel baseline JPEG with a restart every
# MCU row (jpegtran -restart 1) and the same picture progressive, the
# median wall time of the program decoding (to BMP) and encoding (from
# BMP) at 1, 2, 4, 8 and all threads; then `quenfix -a` against
# `djpeg | cjpeg -quality 95` (through a PPM file) and ImageMagick's
# `-auto-level -auto-gamma` in the same run, with ratios; then a batch whose
# last files are the two large ones against the same pipelines side by side.
# Usage: bench/jpeg_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
corpus=../shared/corpus/jpeg-photo
for tool in djpeg cjpeg jpegtran convert bc; do
  command -v $tool >/dev/null || { echo "jpeg_bench: no $tool"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=()
for f in "$corpus"/exifsamples_42_IndexError_OlympusEP3.jpg "$corpus"/iphone_hdr_YES.jpg; do
  [ -f "$f" ] && cp "$f" "$work/" && files+=("$work/$(basename "$f")")
done
if [ -f "$corpus/exifsamples_42_IndexError_OlympusEP3.jpg" ]; then
  convert "$corpus/exifsamples_42_IndexError_OlympusEP3.jpg" -resize 5184x3456! -quality 92 "$work/big.jpg"
  jpegtran -restart 1 -outfile "$work/big_restart.jpg" "$work/big.jpg"
  jpegtran -progressive -outfile "$work/big_progressive.jpg" "$work/big.jpg"
  files+=("$work/big_restart.jpg" "$work/big_progressive.jpg")
fi
source bench/median.sh
all=$(nproc)
echo "median of $runs runs, $all processors; seconds at 1, 2, 4, 8 and $all threads:"
for f in "${files[@]}"; do
  name=$(basename "$f" .jpg)
  "$build/quenfix" -s --bmp -o "$work" "$f" && mv "$work/${name}_new.bmp" "$work/$name.bmp"
  line_d="" line_e=""
  for t in 1 2 4 8 "$all"; do
    line_d+=" $(median_of "$runs" "rm -f '$work/${name}_new.bmp'" "$build/quenfix" -s -t "$t" --bmp "$f")"
    line_e+=" $(median_of "$runs" "rm -f '$work/${name}_new.jpg'" "$build/quenfix" -s -t "$t" --jpg "$work/$name.bmp")"
  done
  echo "  $name: decode to BMP$line_d; encode from BMP$line_e"
  ours=$(median_of "$runs" "rm -f '$work/${name}_new.jpg'" "$build/quenfix" -s -a "$f")
  peer=$(median_of "$runs" "rm -f '$work/p.ppm' '$work/p.jpg'" bash -c "djpeg -outfile '$work/p.ppm' '$f' && cjpeg -quality 95 -outfile '$work/p.jpg' '$work/p.ppm'")
  magick=$(median_of "$runs" "rm -f '$work/m.jpg'" convert "$f" -auto-level -auto-gamma -quality 95 "$work/m.jpg")
  echo "    quenfix -a $ours s, djpeg | cjpeg $peer s ($(echo "scale=2; $ours / $peer" | bc) times), ImageMagick $magick s ($(echo "scale=2; $magick / $ours" | bc) times slower)"
done

# The end of a batch: fourteen 8-megapixel photos and the two large ones,
# which start first and finish on the threads the small ones leave; the
# peer runs its pipelines nproc at a time.
if [ -f "$work/big_restart.jpg" ] && [ -f "$corpus/iphone_hdr_YES.jpg" ]; then
  mkdir -p "$work/tail"
  cp "$work/big_restart.jpg" "$work/big_progressive.jpg" "$work/tail/"
  for i in $(seq 10 23); do cp "$corpus/iphone_hdr_YES.jpg" "$work/tail/s$i.jpg"; done
  clean="rm -rf '$work/out' && mkdir '$work/out'"
  ours=$(median_of "$runs" "$clean" "$build/quenfix" -s -a -o "$work/out" "$work/tail")
  peer=$(median_of "$runs" "$clean" bash -c "ls '$work/tail'/*.jpg | xargs -P $all -I{} sh -c 'djpeg \"\$1\" | cjpeg -quality 95 > \"$work/out/\$(basename \"\$1\")\"' _ {}")
  echo "  a batch of 14 photos and the two large ones: quenfix -a $ours s, djpeg | cjpeg $peer s ($(echo "scale=2; $ours / $peer" | bc) times)"
fi
