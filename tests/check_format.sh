#!/usr/bin/env bash
# Fails when a source file differs from what .clang-format makes of it, and
# names the files.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v clang-format >/dev/null || { echo "format: clang-format is not installed"; exit 1; }
files=$(find core engine frontend imageio transform tests bench \( -name '*.cpp' -o -name '*.h' \) | sort)
bad=0
for f in $files; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "format: $f differs from .clang-format (run clang-format -i $f)"
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "format: every source file follows .clang-format"
exit $bad
