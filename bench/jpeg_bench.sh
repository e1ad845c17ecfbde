#!/usr/bin/env bash
# JPEG decode and encode on several threads: for the corpus's camera JPEGs
# with restart markers, a 17.9-megapixel baseline JPEG with a restart every
# MCU row (jpegtran -restart 1) and the same picture progressive, the
# median wall time of the program decoding (to BMP) and encoding (from
# BMP) at 1, 2, 4, 8 and all threads; then `quenfix -a` against
# `djpeg | cjpeg -quality 95` (through a PPM file) and ImageMagick's
# `-auto-level -auto-gamma` in the same run, with ratios.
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
