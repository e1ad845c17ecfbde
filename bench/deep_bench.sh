#!/usr/bin/env bash
# A 24-megapixel 16-bit TIFF (the corpus camera photo enlarged, with smooth
# gradients laid over it and a little noise) through `quenfix -a --tif`,
# against the same picture as an 8-bit TIFF through the same command (the
# 16-bit run should take at most 2.5 times as long) and against
# ImageMagick's Q16 `convert -auto-level -auto-gamma` on the 16-bit file.
# Prints the median wall time of RUNS runs of each and the ratios.
# Usage: bench/deep_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
photo=../shared/corpus/jpeg-photo/exifsamples_42_IndexError_OlympusEP3.jpg
[ -f "$photo" ] || { echo "deep_bench: no photo $photo"; exit 0; }
command -v convert >/dev/null || { echo "deep_bench: needs ImageMagick's convert"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert "$photo" -resize '6000x4000!' -depth 16 \
  \( -size 6000x4000 gradient:'#202020'-'#e0e0e0' \) -compose soft-light -composite \
  -attenuate 0.2 +noise Gaussian -depth 16 -compress none "$work/deep.tif"
convert "$work/deep.tif" -depth 8 -compress none "$work/flat.tif"

source bench/median.sh
median() { # of the wall times of running "$@" $runs times
  median_of "$runs" 'rm -f "$work"/*_new.tif "$work"/out.tif' "$@"
}

deep=$(median "$build/quenfix" -s -a --tif "$work/deep.tif")
flat=$(median "$build/quenfix" -s -a --tif "$work/flat.tif")
magick=$(median convert "$work/deep.tif" -auto-level -auto-gamma "$work/out.tif")
echo "24-megapixel TIFF (6000 x 4000), $(nproc) processors, median of $runs runs:"
printf '  %-44s %8s s\n' "quenfix -a --tif, 16-bit source (16-bit out)" "$deep"
printf '  %-44s %8s s\n' "quenfix -a --tif, 8-bit source" "$flat"
printf '  %-44s %8s s\n' "convert -auto-level -auto-gamma, 16-bit (Q16)" "$magick"
echo "  16-bit / 8-bit: $(echo "scale=2; $deep / $flat" | bc) (at most 2.5)"
echo "  16-bit / ImageMagick Q16: $(echo "scale=2; $deep / $magick" | bc)"
