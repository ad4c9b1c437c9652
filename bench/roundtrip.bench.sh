#!/usr/bin/env bash
# Round trip over a real folder: packs the corpus app/ tree (~4.2k files) and reads every
# file back through the reader. Also times the builder against peers run on the same
# tree in the same run. (web/, past the compact index limits, is wide.bench.sh's.)
#   bash bench/roundtrip.bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
checker="$build/bench/bench_roundtrip"
shared=${TREEBAKE_SHARED:-$here/../../shared}
corpus=/tmp/treebake-corpus
[ -x "$checker" ] || { echo "missing $checker: build the bench targets first" >&2; exit 1; }

bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Warm the page cache so that no contender pays for the first read.
tar -cf - -C "$corpus" app >/dev/null

echo "-- app/: pack and read back every file"
report=$("$checker" check "$corpus/app")
echo "$report"
pack=$(awk '/^pack_seconds/ { print $2 }' <<<"$report")
input=$(awk '/^files/ { for (i = 1; i <= NF; i++) if ($i == "input") print $(i + 1) }' <<<"$report")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
t0=$(now); tar -cf - -C "$corpus" app | gzip -6 >"$scratch/app.tgz"; t1=$(now)
tgz=$(seconds "$t0" "$t1")
tar -cf "$scratch/app.tar" -C "$corpus" app
t0=$(now); xxd -i "$scratch/app.tar" >/dev/null; t1=$(now)
xxd=$(seconds "$t0" "$t1")

awk -v p="$pack" -v g="$tgz" -v x="$xxd" -v n="$input" 'BEGIN {
  printf "pack (walk, read, LZF, index, emit to memory): %.3f s, %.0f MB/s\n", p, n / p / 1e6
  printf "tar | gzip -6 of the same tree:               %.3f s  -> builder is %.2fx its speed\n", g, g / p
  printf "xxd -i of a tar of the same tree:             %.3f s  -> builder is %.2fx its speed\n", x, x / p
}'

if [ -x "$build/treebake" ]; then
  # Whole command, C++ form: the same job as xxd -i, with packing on top.
  t0=$(now); "$build/treebake" "$corpus/app" "$scratch/app.cpp" >/dev/null; t1=$(now)
  cmd=$(seconds "$t0" "$t1")
  awk -v c="$cmd" -v x="$xxd" 'BEGIN {
    printf "treebake app/ to C++ source:                  %.3f s  -> %.2fx the speed of xxd -i\n", c, x / c }'
fi

