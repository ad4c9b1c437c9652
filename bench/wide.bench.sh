#!/usr/bin/env bash
# The wide index form on real folders, all measured in one run:
#  1. build and lookup time of the corpus web/ tree (past the compact form's limits, so
#     wide) beside app/ (compact), per file and per lookup;
#  2. treebake against Qt's rcc on web/, C++ and binary forms;
#  3. web/ and a generated tree of 100,000 small files with long shared prefixes read
#     back file by file through the reader: from the binary form (bench_roundtrip) and
#     from the C++ form compiled by g++ (tests/lang/cpp/client.cpp). Compiling web/'s
#     250 MB of C++ takes g++ minutes and about 8 GB; TREEBAKE_BENCH_NO_CXX=1 skips
#     the two compiles.
#   bash bench/wide.bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:-build}" && pwd)
checker="$build/bench/bench_roundtrip"
treebake="$build/treebake"
shared=${TREEBAKE_SHARED:-$here/../../shared}
corpus=/tmp/treebake-corpus
rcc=/usr/lib/qt5/bin/rcc
for tool in "$checker" "$treebake"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
# timed OUT CMD...: runs CMD with stdout and stderr to /dev/null; OUT gets "seconds peak_kB".
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$out" "$@" >/dev/null 2>&1
}
# best3 CMD...: the fastest of three runs, in seconds.
best3() {
  local best=
  for _ in 1 2 3; do
    timed "$scratch/t" "$@"
    local s
    s=$(cut -d' ' -f1 "$scratch/t")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

tar -cf - -C "$corpus" app web >/dev/null  # warm the page cache for every contender

echo "-- 1. build and lookups: web/ (wide form) beside app/ (compact form)"
for c in app web; do
  "$checker" check "$corpus/$c" >"$scratch/$c.txt" 2>/dev/null || { cat "$scratch/$c.txt"; exit 1; }
  head -1 "$scratch/$c.txt"
done
awk -v ap="$(field pack_us_per_file "$scratch/app.txt")" -v wp="$(field pack_us_per_file "$scratch/web.txt")" \
    -v al="$(field lookup_ns "$scratch/app.txt")" -v wl="$(field lookup_ns "$scratch/web.txt")" 'BEGIN {
  printf "%-8s %18s %18s\n", "", "build per file", "get by path"
  printf "%-8s %15.1f us %15.1f ns\n", "app", ap, al
  printf "%-8s %15.1f us %15.1f ns\n", "web", wp, wl
  printf "web/app  %17.2fx %17.2fx\n", wp / ap, wl / al
}'

echo "-- 2. against rcc on web/ (best of 3 runs each)"
if [ -x "$rcc" ]; then
  {
    echo '<!DOCTYPE RCC><RCC version="1.0">'
    echo '<qresource prefix="/">'
    (cd "$corpus/web" && find . -type f ! -path '*/.*' | sed 's|^\./||' | LC_ALL=C sort) |
      sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' |
      awk -v root="$corpus/web" '{ printf "<file alias=\"%s\">%s/%s</file>\n", $0, root, $0 }'
    echo '</qresource>'
    echo '</RCC>'
  } >"$scratch/web.qrc"
  tb_cpp=$(best3 "$treebake" "$corpus/web" "$scratch/tb.cpp")
  rcc_cpp=$(best3 "$rcc" "$scratch/web.qrc" -o "$scratch/rcc.cpp")
  tb_bin=$(best3 "$treebake" "$corpus/web" "$scratch/tb.bin" -binary)
  rcc_bin=$(best3 "$rcc" --binary "$scratch/web.qrc" -o "$scratch/rcc.rcc")
  awk -v tc="$tb_cpp" -v rc="$rcc_cpp" -v tb="$tb_bin" -v rb="$rcc_bin" \
      -v tcs="$(stat -c %s "$scratch/tb.cpp")" -v rcs="$(stat -c %s "$scratch/rcc.cpp")" \
      -v tbs="$(stat -c %s "$scratch/tb.bin")" -v rbs="$(stat -c %s "$scratch/rcc.rcc")" 'BEGIN {
    printf "%-22s %8s %12s\n", "", "seconds", "output MB"
    printf "%-22s %8.2f %12.1f\n", "treebake (C++)", tc, tcs / 1e6
    printf "%-22s %8.2f %12.1f\n", "rcc (C++)", rc, rcs / 1e6
    printf "%-22s %8.2f %12.1f\n", "treebake -binary", tb, tbs / 1e6
    printf "%-22s %8.2f %12.1f\n", "rcc --binary", rb, rbs / 1e6
    printf "treebake is %.2fx the speed of rcc in C++ form, %.2fx in binary form\n", rc / tc, rb / tb
  }'
  rm -f "$scratch/tb.cpp" "$scratch/rcc.cpp" "$scratch/tb.bin" "$scratch/rcc.rcc"
else
  echo "skipped: $rcc missing (scripts/install-deps --bench)"
fi

# A generated tree: 100,000 small files, deep folders with long shared names.
tree="$scratch/tree"
/usr/bin/python3 - "$tree" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(100000):
    folder = os.path.join(root, "documentation", "reference-manual", "application-programming-interface",
                          "module-%02d" % (i // 5000), "section-%03d" % (i // 100 % 50))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "member-function-reference-page-%06d.html" % i), "w") as f:
        f.write("<p>member %d of section %d</p>\n" % (i, i // 100) * (1 + i % 4))
EOF

echo "-- 3. read back through the reader, every file, by its path"
for dir in "$corpus/web" "$tree"; do
  name=$(basename "$dir")
  echo "$name/ from the binary form:"
  "$checker" check "$dir" | sed 's/^/  /'
done

if [ "${TREEBAKE_BENCH_NO_CXX:-}" = 1 ]; then
  echo "C++ form compiled by g++: skipped (TREEBAKE_BENCH_NO_CXX=1)"
  exit 0
fi
libs=("$build/libtreebake_tool.a" -llzf -luv -pthread)
for dir in "$corpus/web" "$tree"; do
  name=$(basename "$dir")
  work="$scratch/cxx-$name"
  mkdir -p "$work"
  "$treebake" "$dir" "$work/fixture_resources.h" >/dev/null 2>"$work/pack.err"
  grep -q "^	0x56,0x52,0x77,0x00," "$work/fixture_resources.h" || { echo "$name: not the wide form" >&2; exit 1; }
  timed "$work/compile" g++ -std=c++20 -O0 -I"$work" -I"$source_dir" -o "$work/client" \
    "$source_dir/tests/lang/cpp/client.cpp" "${libs[@]}"
  read -r secs peak <"$work/compile"
  header_mb=$(awk -v s="$(stat -c %s "$work/fixture_resources.h")" 'BEGIN { printf "%.0f", s / 1e6 }')
  rm -f "$work/fixture_resources.h"
  if "$work/client" "$dir" >/dev/null; then verdict="round trip ok"; else verdict="round trip FAILED"; fi
  printf "%s/ from the C++ form (%s MB) compiled by g++ -O0 in %s s, %.1f GB peak: %s\n" \
    "$name" "$header_mb" "$secs" "$(awk -v k="$peak" 'BEGIN { print k / 1048576 }')" "$verdict"
  [ "$verdict" = "round trip ok" ] || exit 1
  rm -rf "$work"
done
