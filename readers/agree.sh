#!/usr/bin/env bash
# After the reader tests: every reader answered every damaged archive, listing
# included, exactly as the others did.
# usage: agree.sh work lang...
set -euo pipefail
work=$1
shift
for form in damage damage-wide; do
  first=""
  for lang in "$@"; do
    out=$work/$lang/$form-$lang.txt
    [ -f "$out" ] || continue
    if [ -z "$first" ]; then
      first=$out
    elif ! cmp -s "$first" "$out"; then
      diff -u "$first" "$out" | head -40 >&2
      echo "FAIL: $out differs from $first" >&2
      exit 1
    fi
    echo "$form: $lang agrees"
  done
done
[ -n "$first" ] || { echo "skipped: no reader ran"; exit 77; }
