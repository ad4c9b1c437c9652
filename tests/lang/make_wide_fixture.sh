#!/usr/bin/env bash
# make_wide_fixture.sh DIR: a folder past the compact form's 65,535 index nodes (700
# names of about 100 units that share almost nothing), in two levels, with contents
# that compress and contents that do not.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir/Sub"
letters=abcdefghijklmnopqrstuvwxyz
pad=$(printf '%*s' 95 '')
for ((i = 0; i < 700; i++)); do
  c=${letters:i%26:1}
  name="$i${pad// /$c}.txt"
  [ $((i % 2)) -eq 1 ] && name="Sub/$name"
  if [ $((i % 3)) -eq 0 ]; then
    printf '%s\n' "$name $name $name $name" >"$dir/$name"
  else
    printf 'file %d\n' "$i" >"$dir/$name"
  fi
done
