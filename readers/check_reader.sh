#!/usr/bin/env bash
# Builds one language's reader test program around the fixture archive (embedded as
# generated source and in binary form), and compares what it reads with what the C++
# reader and the files on disk say: every file by several path forms, the listing, the
# case folding of every UTF-16 unit, both archive forms, every damaged copy of a small
# archive, and concurrent reads.
# usage: check_reader.sh csharp|dlang|go treebake probe_reference fixture work
set -euo pipefail
lang=$1 treebake=$2 reference=$3 fixture=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $1"; exit 77; }
fail() { echo "FAIL: $1" >&2; exit 1; }

case $lang in
csharp) command -v mcs >/dev/null && command -v mono >/dev/null || skip "mcs or mono missing" ;;
dlang) command -v gdc >/dev/null || skip "gdc missing" ;;
go) command -v go >/dev/null || skip "go missing" ;;
*) fail "unknown language $lang" ;;
esac

rm -rf "$work" && mkdir -p "$work" && cd "$work"
# The fixture, plus an emoji name and a name that differs from another only in case.
cp -R "$fixture" tree
printf 'smile\n' >"tree/img/🙂 Smile.TXT"
printf 'upper-case twin of data/a\n' >tree/data/A
"$treebake" tree archive.bin -binary >/dev/null
python3 "$here/widen.py" archive.bin wide.bin

# A small archive with a stored, a compressed and a non-ASCII name, for the damage runs.
mkdir -p small/c
printf 'stored' >small/Ab.txt
printf 'äöü' >small/c/Ünï.txt
for i in 1 2 3 4 5 6 7 8; do printf 'repeat repeat repeat %s\n' "$i"; done >small/z.js
"$treebake" small small.bin -binary >/dev/null
python3 "$here/widen.py" small.bin small-wide.bin
printf '%s\n' Ab.txt AB.TXT c/Ünï.txt C/ÜNÏ.TXT z.js ./c/../z.js .//z.js '#0' '#1' '#2' '#3' missing >small-paths.txt

# A wide archive past 16-bit links, from the name index's own insertion rules.
python3 "$here/make_wide.py" 20000 big.bin big-paths.txt big-expected.txt big-list.txt

"$reference" expect tree archive.bin paths.txt >expected.txt
"$reference" list tree archive.bin >expected-list.txt
"$reference" fold >fold.txt
"$reference" damage small.bin small-paths.txt >damage-reference.txt
# The C++ reader's answers on the wide form count only once it reads that form.
cxx_wide=no
if "$reference" probe wide.bin paths.txt | cmp -s - expected.txt; then
  cxx_wide=yes
  "$reference" damage small-wide.bin small-paths.txt >damage-wide-reference.txt
  "$reference" probe big.bin big-paths.txt | cmp -s - big-expected.txt ||
    fail "the C++ reader reads the wide test archive differently from its maker"
fi

case $lang in
csharp)
  "$treebake" tree resources.cs -csharp >/dev/null
  mcs -nologo -warnaserror+ -out:test.exe -resource:archive.bin,archive.bin \
    "$here/csharp/ReaderTest.cs" "$here/csharp/Vrx.cs" resources.cs
  run() { mono test.exe "$@"; }
  ;;
dlang)
  "$treebake" tree packed.d -dlang >/dev/null
  gdc -Wall -Werror -O1 -J. -I"$here/dlang" -o test "$here/dlang/reader_test.d" "$here/dlang/vrx.d" packed.d
  run() { ./test "$@"; }
  ;;
go)
  mkdir -p go/cache go/path go/home
  export GOCACHE=$work/go/cache GOPATH=$work/go/path HOME=$work/go/home
  export GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=0
  [ -z "$(gofmt -l "$here/go")" ] || fail "not gofmt-formatted: $(gofmt -l "$here/go")"
  (cd "$here/go" && go vet ./...) || fail "go vet found problems in the package"
  # The package's own test reads one archive from many goroutines, under the race
  # detector where cgo can build it.
  race=-race
  (cd "$here/go" && CGO_ENABLED=1 go test -race -run XXX . >/dev/null 2>&1) || race=""
  (cd "$here/go" && CGO_ENABLED=${race:+1} VRX_TEST_ARCHIVE=$work/archive.bin go test $race -count=1 .) ||
    fail "go test"
  mkdir prog && cp "$here/go/testdata/readertest/main.go" archive.bin prog/
  "$treebake" tree prog/resources.go -go >/dev/null
  printf 'module readertest\n\ngo 1.19\n\nrequire treebake/vrx v0.0.0\n\nreplace treebake/vrx => %s\n' \
    "$here/go" >prog/go.mod
  (cd prog && go vet . && go build -o ../test .)
  run() { ./test "$@"; }
  ;;
esac

# same what expected actual: the program's answers must be the expected ones.
same() {
  diff -u "$2" "$3" >"$3.diff" || { head -40 "$3.diff" >&2; fail "$1"; }
  echo "ok: $1"
}
for which in source binary archive.bin wide.bin; do
  run probe "$which" paths.txt >"probe-$which.txt"
  same "every path form read from the $which archive" expected.txt "probe-$which.txt"
done
for which in source wide.bin; do
  run list "$which" >"list-$which.txt"
  same "listing of the $which archive" expected-list.txt "list-$which.txt"
done
run probe big.bin big-paths.txt >probe-big.txt
same "20000 files of a wide archive with 32-bit links" big-expected.txt probe-big.txt
run list big.bin >list-big.txt
same "listing of the 20000 files" big-list.txt list-big.txt
run fold >fold-$lang.txt
same "case folding of every UTF-16 unit equals uctolower" fold.txt fold-$lang.txt

run damage small.bin small-paths.txt >"damage-$lang.txt"
grep -v '^list' "damage-$lang.txt" >damage-probes.txt || true
same "every truncation and byte flip of a small archive reads as the C++ reader reads it" \
  damage-reference.txt damage-probes.txt
run damage small-wide.bin small-paths.txt >"damage-wide-$lang.txt"
if [ $cxx_wide = yes ]; then
  grep -v '^list' "damage-wide-$lang.txt" >damage-wide-probes.txt || true
  same "every damaged copy of the wide form reads as the C++ reader reads it" \
    damage-wide-reference.txt damage-wide-probes.txt
else
  echo "note: the C++ reader does not read the wide form; its damaged copies are compared between the readers only"
fi
# Damaged copies must never look like more than the archive held.
if grep -v '^case\|^list' "damage-wide-$lang.txt" | awk -F'\t' '$2 != "-" && $2 !~ /^[0-9]+ [0-9]+$/' | grep -q .; then
  fail "unexpected output on a damaged wide archive"
fi

[ "$(run threads source)" = "threads ok" ] || fail "concurrent reads"
echo "ok: concurrent reads of one archive"
