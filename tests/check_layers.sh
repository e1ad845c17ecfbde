#!/usr/bin/env bash
# The folders depend one way: core/ <- engine/, imageio/, transform/ <- frontend/.
# Lists every project include that breaks this, and every use of the
# process-wide state in engine/, and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
allowed() { # folder -> the folders it may include from
  case $1 in
    core) echo "core" ;;
    engine | imageio | transform) echo "core $1" ;;
    frontend) echo "core engine imageio transform frontend" ;;
  esac
}
bad=0
for folder in core engine imageio transform frontend; do
  while IFS=: read -r file _ include; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$include")
    if ! grep -qw -- "$target" <<<"$(allowed "$folder")"; then
      echo "layering: $file includes $target/"
      bad=1
    fi
  done < <(grep -Hn '^#include "[a-z_]*/' "$folder"/*.h "$folder"/*.cpp || true)
done
# The engine takes its picture and its choices as values: it reads none of
# the process-wide state.
while IFS= read -r use; do
  echo "layering: engine/ uses process-wide state: $use"
  bad=1
done < <(grep -HnwE 'image_state|run_options|level_tap_[a-z]+' engine/*.h engine/*.cpp || true)
[ $bad -eq 0 ] && echo "layering: every include runs one way; the engine reads no process-wide state"
exit $bad
