#!/usr/bin/env bash
# The edit loop on the corpus app/ folder (98 MB, 4,185 files): from the save of one
# changed file to the server's answer with the new bytes, over 100 saves, and the memory
# of the live folder, against a full `treebake -binary` re-pack measured in the same run.
#   bash bench/live.bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shared=${TREEBAKE_SHARED:-$here/../../shared}
corpus=${TREEBAKE_CORPUS:-/tmp/treebake-corpus}
for tool in "$build/bench/live_edit" "$build/treebake"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

# A copy to edit, so that the corpus stays as it was.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -a "$corpus/app" "$scratch/app"
"$build/bench/live_edit" "$scratch/app" "$scratch/app/katex/katex.css" "$build/treebake" | tee "$scratch/out"
# The same without the server's own compression, for what it costs an edit.
"$build/bench/live_edit" "$scratch/app" "$scratch/app/katex/katex.css" "$build/treebake" --no-compress |
  grep '^edit to new bytes' | tee -a "$scratch/out"

# The same on a FUSE mount of the copy (bindfs), which sends no change events: polled.
fuse=""
if command -v bindfs >/dev/null && [ -w /dev/fuse ]; then
  mkdir "$scratch/mount"
  bindfs "$scratch/app" "$scratch/mount"
  trap 'fusermount -u "$scratch/mount"; rm -rf "$scratch"' EXIT
  "$build/bench/live_edit" "$scratch/mount" "$scratch/mount/katex/katex.css" "$build/treebake" | tee "$scratch/out-fuse"
  fuse=yes
fi

{
  echo "# The edit loop on a live folder"
  echo
  echo "Written by \`bench/live.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg)), the corpus app/ folder, goals: median at most 50 ms, 99th" \
       "percentile at most 150 ms, memory at most the folder's bytes plus 64 MB."
  echo
  sed 's/^/- /' "$scratch/out"
  if [ -n "$fuse" ]; then
    echo
    echo "The same folder through a FUSE mount (bindfs), which sends no change events, so the live folder polls it;" \
         "goals: an edit served within 1 s, at most 5% of a core while nothing changes."
    echo
    sed 's/^/- /' "$scratch/out-fuse"
  fi
} | bash "$here/results_section.sh" live "$here/RESULTS.md"
