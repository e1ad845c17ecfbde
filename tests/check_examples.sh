#!/usr/bin/env bash
# The large-job examples as far as they run here: GNU parallel over local
# folders with a resumed rerun, the shard step of the Slurm and Kubernetes
# examples with fake indices (every file in exactly one shard), and a failed
# file failing its shard. sbatch and kubectl themselves are not run.
# Usage: tests/check_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
export QUENFIX=$build/quenfix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad=0
fail() { echo "examples: $*"; bad=1; }
sample=$src/samples/landscape.bmp

if command -v parallel >/dev/null; then
  for d in a b c; do
    mkdir -p "$work/src/$d"
    cp "$sample" "$work/src/$d/x.bmp"
    cp "$sample" "$work/src/$d/y.bmp"
  done
  "$src/examples/parallel-folders.sh" "$work/src" "$work/out" >/dev/null 2>&1 || fail "parallel run failed"
  [ "$(find "$work/out" -name '*_new.bmp' | wc -l)" -eq 6 ] || fail "parallel wrote $(find "$work/out" -name '*_new.bmp' | wc -l) of 6"
  before=$(stat -c %Y "$work/out/a/x_new.bmp")
  sleep 1
  "$src/examples/parallel-folders.sh" "$work/src" "$work/out" >/dev/null 2>&1 || fail "parallel rerun failed"
  [ "$(stat -c %Y "$work/out/a/x_new.bmp")" = "$before" ] || fail "parallel rerun redid a file"
else
  echo "examples: GNU parallel is not installed; its example not run"
fi

# Seven files in three shards: each written once, whatever the index.
mkdir -p "$work/list"
for i in 1 2 3 4 5 6 7; do cp "$sample" "$work/list/p$i.bmp"; done
find "$work/list" -name '*.bmp' | sort > "$work/files.txt"
for i in 0 1 2; do
  "$src/examples/shard.sh" "$work/files.txt" 3 "$i" "$work/sharded" || fail "shard $i failed"
done
[ "$(ls "$work/sharded" | wc -l)" -eq 7 ] || fail "the shards wrote $(ls "$work/sharded" | wc -l) of 7"
"$src/examples/shard.sh" "$work/files.txt" 3 1 "$work/sharded" || fail "a shard rerun failed"

# The Slurm task's shard step, with the variables Slurm would set.
(cd "$work" && ln -s "$src/examples" examples &&
  SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_ID=2 SLURM_CPUS_PER_TASK=2 OUT="$work/slurm" \
    bash examples/slurm-array.sbatch) || fail "the Slurm task failed"
[ "$(ls "$work/slurm" | wc -l)" -eq 2 ] || fail "the Slurm task wrote $(ls "$work/slurm" | wc -l) of 2"

# The Kubernetes pod's command, its paths pointed here.
cmd=$(grep -m1 'shard.sh' "$src/examples/k8s-indexed-job.yaml" | sed 's/^ *- //')
mkdir -p "$work/data"
cp "$work/files.txt" "$work/data/files.txt"
cmd=${cmd//\/opt\/quenfix\/examples/$src/examples}
cmd=${cmd//\/data/$work/data}
for i in $(seq 0 15); do
  JOB_COMPLETION_INDEX=$i bash -c "$cmd" || fail "pod $i failed"
done
[ "$(ls "$work/data/out" | wc -l)" -eq 7 ] || fail "the pods wrote $(ls "$work/data/out" | wc -l) of 7"

# A broken file fails its shard, with its line.
echo "not a picture" > "$work/list/p0.bmp"
echo "$work/list/p0.bmp" > "$work/broken.txt"
if "$src/examples/shard.sh" "$work/broken.txt" 1 0 "$work/broken" 2> "$work/err"; then
  fail "a shard with a broken file succeeded"
fi
grep -q "^error: file $work/list/p0.bmp cannot be loaded$" "$work/err" || fail "no error line: $(cat "$work/err")"

[ $bad -eq 0 ] && echo "examples: the large-job examples run as described"
exit $bad
