#!/usr/bin/env bash
# Compression done for the user, against the serve package (gzip on the fly) in the same
# run: bytes one page load moves in Chromium on three real built sites from the npm
# registry (treebake-serve with twins packed by -compress, and with its own compression of
# an archive packed without); the time -compress adds to packing the corpus app/ folder;
# and treebake-serve's start-up on that folder's plain archive, to the moment every file
# brotli pays for answers compressed.
#   bash bench/compress.bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shared=${TREEBAKE_SHARED:-$here/../../shared}
corpus=${TREEBAKE_CORPUS:-/tmp/treebake-corpus}
for tool in "$build/treebake" "$build/treebake-serve"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
[ -f "$here/../tests/http/browser/node_modules/serve/package.json" ] || bash "$here/../scripts/install-deps"
bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

# Built web apps as their packages ship them, pinned.
sites="$corpus/.sites"
mkdir -p "$sites"
for spec in speedscope@1.25.0 swagger-ui-dist@5.35.0 reveal.js@6.0.2; do
  dir="$sites/${spec%@*}"
  [ -f "$dir/.ok" ] && continue
  rm -rf "$dir" && mkdir -p "$dir"
  tgz=$(cd "$sites" && npm pack --ignore-scripts --silent "$spec")
  tar -xzf "$sites/$tgz" -C "$dir" --no-same-owner && rm -f "$sites/$tgz" && touch "$dir/.ok"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

node "$here/compress.mjs" pages "$build/treebake" "$build/treebake-serve" "$scratch" \
  "speedscope=$sites/speedscope/package/dist/release" "swagger-ui=$sites/swagger-ui-dist/package" \
  "reveal.js=$sites/reveal.js/package" >"$scratch/pages"

# Pack time, alternated, on all cores: without twins (5 runs) and with them (3).
ns() { date +%s%N; }
plain_runs=() compress_runs=()
for round in 1 2 3 4 5; do
  t=$(ns); "$build/treebake" "$corpus/app" "$scratch/app.bin" -binary -quiet; plain_runs+=($(( $(ns) - t )))
  if [ $round -le 3 ]; then
    rm -f "$scratch/app-twins.bin"  # else the last runs leave it unchanged, unwritten
    t=$(ns); "$build/treebake" "$corpus/app" "$scratch/app-twins.bin" -binary -compress >"$scratch/app-twins.out" 2>/dev/null
    compress_runs+=($(( $(ns) - t )))
  fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
plain_ns=$(median "${plain_runs[@]}") compress_ns=$(median "${compress_runs[@]}")
sed -n 's/^\(.*\)\.br [0-9]*$/\1/p' "$scratch/app-twins.out" >"$scratch/app-names"

startup=()
for round in 1 2 3; do
  startup+=("$(node "$here/compress.mjs" startup "$build/treebake-serve" "$scratch/app.bin" "$scratch/app-names" "$corpus/app")")
done

{
  echo "# Compression done for the user"
  echo
  echo "Written by \`bench/compress.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg)). Bytes: what Chromium received for one page load with an" \
       "empty cache (CDP encodedDataLength, headers included), median of 3 alternated loads; goal at most 1.0x serve."
  echo
  echo "| site | twins (-compress) | made by treebake-serve | serve | twins / serve | made / serve |"
  echo "|---|---:|---:|---:|---:|---:|"
  while read -r name twins made peer; do
    awk -v n="$name" -v t="$twins" -v m="$made" -v p="$peer" \
      'BEGIN {printf "| %s | %d | %d | %d | %.2fx | %.2fx |\n", n, t, m, p, t / p, m / p}'
  done <"$scratch/pages"
  echo
  echo "Packing the corpus app/ folder ($(wc -l <"$scratch/app-names") files get twins), medians of 5 and 3 alternated runs:"
  awk -v a="$plain_ns" -v b="$compress_ns" -v s="$(grep '^twins: ' "$scratch/app-twins.out")" 'BEGIN {
    printf "- without twins %.2f s, with -compress %.2f s: %.0fx\n- %s\n", a / 1e9, b / 1e9, b / a, s }'
  echo
  echo "treebake-serve on the app/ archive packed without twins (3 starts): milliseconds from the start to its first" \
       "answer, and until every file that got a twin above answers brotli; serve's first answer on the folder beside it."
  echo
  echo "| run | first answer ms | all compressed ms | still identity | server processor ms by then | serve first answer ms |"
  echo "|---|---:|---:|---:|---:|---:|"
  i=0
  for line in "${startup[@]}"; do
    i=$((i + 1))
    read -r first all pending peer cpu <<<"$line"
    echo "| $i | $first | $all | $pending | $cpu | $peer |"
  done
} | tee /dev/stderr | bash "$here/results_section.sh" compress "$here/RESULTS.md"
