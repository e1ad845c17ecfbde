#!/usr/bin/env bash
# Corrects shard INDEX (0-based) of COUNT of a list of source files (one path
# a line) into the folder OUT. The list is cut by `split -n l/COUNT`, so every
# file is in exactly one shard whatever the index. A rerun of a shard does
# only what it had not finished (--skipexisting). The exit status is
# quenfix's: 1 when a file failed (its "error: file ..." line is on standard
# error), so an engine can retry the shard.
# Usage: examples/shard.sh LIST COUNT INDEX OUT [quenfix options...]
set -euo pipefail
list=$1 count=$2 index=$3 out=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
split -n "l/$count" -d -a 4 "$list" "$work/shard."
shard=$(printf '%s/shard.%04d' "$work" "$index")
mkdir -p "$out"
[ -s "$shard" ] || exit 0
status=0
xargs -d '\n' "${QUENFIX:-quenfix}" -s -a --skipexisting -o "$out" "$@" < "$shard" || status=1
exit $status
