#!/usr/bin/env bash
# The edit loop in Debian's chromium, treebake-serve FOLDER against Vite's dev server in
# the same run: from the save of a style sheet to its style applied in the page, and
# from the save of a script to the reloaded page running it; medians and maxima of 20
# alternated saves each (bench/edit_loop/edit_loop.mjs).
#   bash bench/edit_loop.bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
[ -x "$build/treebake-serve" ] || { echo "missing $build/treebake-serve: build first" >&2; exit 1; }
[ -f "$here/edit_loop/node_modules/vite/package.json" ] ||
  { echo "missing Vite in bench/edit_loop/node_modules: run scripts/install-deps --bench" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
node "$here/edit_loop/edit_loop.mjs" "$build/treebake-serve" 20 | tee "$out"

{
  echo "## The edit loop in a browser: treebake-serve against Vite's dev server"
  echo
  echo "Written by \`bench/edit_loop.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg)), Debian's chromium $(chromium --version 2>/dev/null | awk '{print $2}'), headless."
  echo "Each server serves its own copy of the same small site (a page, a style sheet, a module script), one page open on each;"
  echo "20 saves of each kind, alternating between the servers; a save is a plain in-place write. Goal: the CSS edit at most"
  echo "Vite's, median and max; the JS edit ahead of it. Ratios are treebake-serve / Vite (below 1: faster)."
  echo
  cat "$out"
} | bash "$here/results_section.sh" edit-loop "$here/RESULTS.md"
