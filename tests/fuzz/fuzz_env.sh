# Shared by run_fuzz.sh and campaign.sh: builds the libFuzzer targets with
# clang into $build and names, for each target, the shared corpus folders
# that seed it.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUENFIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
corpus=../shared/corpus
targets="bmp jpeg png pnm ras mif pgx jp2 exif tiff webp heif raw cmdline record"
declare -A shared=(
  [bmp]="bmp bmp-bad" [jpeg]="jpeg-photo jpeg-exif-min jpeg-coding jpeg-bad" [png]="png"
  [pnm]="pnm pnm-bad" [ras]="ras" [mif]="" [pgx]="pgx" [jp2]="jp2 jp2-bad" [exif]="" [tiff]="" [webp]="" [heif]="" [raw]="" [cmdline]="" [record]=""
)
# Input folders for a target: its work folder first (new finds go there),
# then the seeds, the committed reproducers and the shared corpus.
seed_dirs() {
  local target=$1 work=$2
  dirs=("$work" "tests/fuzz/seeds/$target")
  [ -d "tests/fuzz/crashes/$target" ] && dirs+=("tests/fuzz/crashes/$target")
  for d in ${shared[$target]}; do [ -d "$corpus/$d" ] && dirs+=("$corpus/$d"); done
  return 0
}
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
# Leaks of the system codec libraries themselves are not ours to fix.
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp
