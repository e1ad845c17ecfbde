#!/usr/bin/env bash
# Batch speed: 64 copies of the corpus camera photos corrected with
# `quenfix -a -s -o`, in parallel (the default), one file at a time on one
# thread (-t1), and one at a time in one process (the test build's
# sequential mode), next to `djpeg | cjpeg -quality 95` of the same files
# run nproc at a time; then the same for 64 small photos (0.3 to 5
# megapixels) and one 17.9-megapixel photo alone against ImageMagick's
# -auto-level -auto-gamma. Prints the median wall time of RUNS runs of each
# and the ratios. Usage: bench/batch_bench.sh [BUILD_DIR] [RUNS]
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
printf '  parallel / djpeg|cjpeg = %.2f (goal: at most 1.2)\n' \
  "$(echo "$par / $ref" | bc -l)"
printf '  one process / parallel = %.2f\n' "$(echo "$seq / $par" | bc -l)"

# A second batch: 64 small camera files of 0.3 to 5 megapixels, where the
# per-file costs count most.
if command -v convert >/dev/null; then
  rm -rf "$work/in" && mkdir -p "$work/in"
  for i in $(seq 0 63); do
    mp=$(echo "0.3 + 4.7 * $i / 63" | bc -l)
    src=${photos[$((i % ${#photos[@]}))]}
    convert "$src" -resize "$(printf '%.0f' "$(echo "$mp * 1000000" | bc -l)")@" -quality 92 \
      "$work/in/$(printf 's%02d' "$i").jpg"
  done
  par=$(median "$build/quenfix" -a -s -o "$work/out" "$work/in")
  ref=$(median peer)
  echo "64 small camera photos of 0.3 to 5 megapixels ($(du -sh "$work/in" | cut -f1)):"
  printf '  quenfix -a (parallel batch)          %7.3f s\n' "$par"
  printf '  djpeg | cjpeg -quality 95, %2d at once %6.3f s\n' "$cores" "$ref"
  printf '  parallel / djpeg|cjpeg = %.2f (goal: at most 1.2)\n' "$(echo "$par / $ref" | bc -l)"

  # One 17.9-megapixel photo (4896 x 3656), alone, against ImageMagick's
  # -auto-level -auto-gamma and a plain decode and encode: the corpus's
  # largest photo slightly enlarged, so that it keeps a camera file's detail.
  rm -rf "$work/in" && mkdir -p "$work/in"
  largest=$(for p in "${photos[@]}"; do
    echo "$(identify -format '%[fx:w*h]' "$p" 2>/dev/null || echo 0) $p"
  done | sort -n | tail -1 | cut -d' ' -f2-)
  convert "$largest" -resize '4896x3656!' -quality 92 "$work/in/big.jpg"
  big=$(median "$build/quenfix" -a -s -o "$work/out" "$work/in/big.jpg")
  magick=$(median convert "$work/in/big.jpg" -auto-level -auto-gamma -quality 95 "$work/out/m.jpg")
  plain=$(median sh -c "djpeg '$work/in/big.jpg' | cjpeg -quality 95 > '$work/out/p.jpg'")
  echo "One 17.9-megapixel photo:"
  printf '  quenfix -a                           %7.3f s\n' "$big"
  printf '  convert -auto-level -auto-gamma      %7.3f s\n' "$magick"
  printf '  djpeg | cjpeg -quality 95            %7.3f s\n' "$plain"
  printf '  quenfix / convert = %.2f (goal: at most 0.40), quenfix / djpeg|cjpeg = %.2f (goal: 1.0)\n' \
    "$(echo "$big / $magick" | bc -l)" "$(echo "$big / $plain" | bc -l)"
fi
