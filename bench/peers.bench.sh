#!/usr/bin/env bash
# The whole command side by side with other resource packers, in one run, on the corpora
# of ../shared/bench/corpus.sh: treebake's C++ and binary forms on all cores and on one
# core (taskset -c 0), rcc's C++ and binary forms (from a generated manifest),
# glib-compile-resources' source and binary forms, and xxd -i on the big file.
# Every contender runs RUNS times, round robin so that load on the machine falls on all
# alike; the table shows medians of wall time, MB/s of input, peak memory and output size,
# and the ratios of each peer's time to treebake's. It is kept in bench/RESULTS.md.
#   bash bench/peers.bench.sh BUILD_DIR        (RUNS=5, CORPORA="small app big-file")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
treebake="$build/treebake"
shared=${TREEBAKE_SHARED:-$here/../../shared}  # ../shared from the project root
corpus=${TREEBAKE_CORPUS:-/tmp/treebake-corpus}
runs=${RUNS:-5}
corpora=${CORPORA:-small app big-file}
rcc=/usr/lib/qt5/bin/rcc
results="$here/RESULTS.md"

[ -x "$treebake" ] || { echo "missing $treebake: build first" >&2; exit 1; }
for tool in "$rcc" glib-compile-resources xxd taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
samples="$scratch/samples"
: >"$samples"

# Manifests for the peers: every regular file below the folder whose name does not start
# with ".", as treebake packs it. rcc takes absolute paths under relative aliases; glib
# reads from --sourcedir. Both compress, as treebake does (glib only when asked).
manifests() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os, sys
from xml.sax.saxutils import escape, quoteattr
folder, out = sys.argv[1], sys.argv[2]
names = []
for top, dirs, files in os.walk(folder):
    dirs[:] = sorted(d for d in dirs if not d.startswith("."))
    for f in sorted(files):
        if not f.startswith(".") and os.path.isfile(os.path.join(top, f)):
            names.append(os.path.relpath(os.path.join(top, f), folder))
with open(out + ".qrc", "w") as q:
    q.write('<!DOCTYPE RCC><RCC version="1.0">\n<qresource prefix="/">\n')
    for n in names:
        q.write("<file alias=%s>%s</file>\n" % (quoteattr(n), escape(os.path.join(folder, n))))
    q.write("</qresource>\n</RCC>\n")
with open(out + ".gresource.xml", "w") as g:
    g.write('<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n<gresource prefix="/">\n')
    for n in names:
        g.write('<file compressed="true">%s</file>\n' % escape(n))
    g.write("</gresource>\n</gresources>\n")
EOF
}

# run LABEL CORPUS OUTPUT COMMAND...: one timed run; appends "label corpus ns kb bytes".
run() {
  local label=$1 name=$2 out=$3
  shift 3
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f "%M" -o "$scratch/mem" "$@" >"$scratch/stdout" 2>"$scratch/stderr"; then
    echo "failed: $*" >&2
    cat "$scratch/stderr" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  local size
  if [ "$out" = - ]; then size=$(wc -c <"$scratch/stdout"); else size=$(stat -c %s "$out"); fi
  echo "$label $name $((t1 - t0)) $(tail -n 1 "$scratch/mem") $size" >>"$samples"
}

declare -A input_bytes
for name in $corpora; do
  folder="$corpus/$name"
  [ -d "$folder" ] || { echo "missing $folder" >&2; exit 1; }
  manifests "$folder" "$scratch/$name"
  input_bytes[$name]=$(find "$folder" -type f -not -name '.*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
done
# The page cache holds every corpus before each round, so that no contender pays for a
# first read (xxd's 600 MB of output pushes the others out).
warm() { tar -cf - -C "$corpus" "$1" >/dev/null; }

one=(taskset -c 0)
for ((i = 1; i <= runs; ++i)); do
  echo "-- run $i of $runs" >&2
  for name in $corpora; do
    folder="$corpus/$name"
    o="$scratch/out-$name"
    rm -f "$o".*
    warm "$name"
    run "treebake-C++" "$name" "$o.h" "$treebake" "$folder" "$o.h"
    run "treebake-C++-unchanged" "$name" "$o.h" "$treebake" "$folder" "$o.h"
    rm -f "$o.h"
    run "treebake-C++-1core" "$name" "$o.h" "${one[@]}" "$treebake" "$folder" "$o.h"
    run "treebake-binary" "$name" "$o.bin" "$treebake" "$folder" "$o.bin" -binary
    rm -f "$o.bin"
    run "treebake-binary-1core" "$name" "$o.bin" "${one[@]}" "$treebake" "$folder" "$o.bin" -binary
    run "rcc-C++" "$name" "$o.cpp" "$rcc" -o "$o.cpp" "$scratch/$name.qrc"
    run "rcc-C++-1core" "$name" "$o.cpp" "${one[@]}" "$rcc" -o "$o.cpp" "$scratch/$name.qrc"
    run "rcc-binary" "$name" "$o.rcc" "$rcc" --binary -o "$o.rcc" "$scratch/$name.qrc"
    run "glib-source" "$name" "$o.c" glib-compile-resources --sourcedir="$folder" --generate-source \
      --target="$o.c" "$scratch/$name.gresource.xml"
    run "glib-binary" "$name" "$o.gresource" glib-compile-resources --sourcedir="$folder" \
      --target="$o.gresource" "$scratch/$name.gresource.xml"
    if [ "$name" = big-file ]; then
      run "xxd-i" "$name" - xxd -i "$folder/bundle.js"
      : >"$scratch/stdout"
    fi
    rm -f "$o".*
  done
done

inputs=""
for name in $corpora; do inputs+="$name=${input_bytes[$name]} "; done

table=$(awk -v inputs="$inputs" '
  BEGIN { n = split(inputs, pairs, " "); for (i = 1; i <= n; ++i) { split(pairs[i], kv, "="); input[kv[1]] = kv[2] } }
  { key = $2 SUBSEP $1; count[key]++; t[key, count[key]] = $3 / 1e9; m[key, count[key]] = $4; s[key] = $5
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key } }
  function median(a, key, c,   i, j, v, tmp) {
    for (i = 1; i <= c; ++i) v[i] = a[key, i]
    for (i = 2; i <= c; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
    return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
  }
  function ratio(corpus, peer, ours) {
    if (!((corpus SUBSEP peer) in med) || !((corpus SUBSEP ours) in med)) return
    printf "| %s | %s / %s | %.1fx |\n", corpus, peer, ours, med[corpus, peer] / med[corpus, ours]
  }
  END {
    print "| corpus | contender | wall s (median) | MB/s of input | peak MB | output MB |"
    print "|---|---|---:|---:|---:|---:|"
    for (k = 1; k <= keys; ++k) {
      key = order[k]; split(key, part, SUBSEP)
      med[key] = median(t, key, count[key])
      printf "| %s | %s | %.3f | %.0f | %.1f | %.1f |\n", part[1], part[2], med[key],
             input[part[1]] / 1e6 / med[key], median(m, key, count[key]) / 1024, s[key] / 1e6
    }
    print ""
    print "| corpus | peer / treebake (time) | ratio |"
    print "|---|---|---:|"
    for (k = 1; k <= keys; ++k) {
      split(order[k], part, SUBSEP); c = part[1]
      if (done[c]++) continue
      ratio(c, "rcc-C++", "treebake-C++"); ratio(c, "rcc-C++-1core", "treebake-C++-1core")
      ratio(c, "rcc-C++", "treebake-C++-1core"); ratio(c, "glib-source", "treebake-C++")
      ratio(c, "xxd-i", "treebake-C++"); ratio(c, "rcc-binary", "treebake-binary")
      ratio(c, "rcc-binary", "treebake-binary-1core"); ratio(c, "glib-binary", "treebake-binary")
      ratio(c, "treebake-C++", "treebake-C++-unchanged")
    }
  }' "$samples")

header="Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $runs runs each, medians."
echo "$header"
echo "$table"
{
  echo "# Side by side with other resource packers"
  echo
  echo "Written by \`bench/peers.bench.sh\` (\`make bench\`). $header"
  echo "\"1core\" runs under \`taskset -c 0\`; \"unchanged\" is a second run against its own earlier output."
  echo "rcc compresses with its default; glib-compile-resources with compressed=\"true\" on every file."
  echo
  echo "$table"
} | bash "$here/results_section.sh" peers "$results"
