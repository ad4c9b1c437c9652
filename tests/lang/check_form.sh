#!/usr/bin/env bash
# Packs the fixture in one source form and in -binary, builds a program in that language
# that embeds the generated source, and checks that it sees the very bytes of the binary
# archive: its length and checksum.
# usage: check_form.sh form treebake fixture work checksum [cpp-client cpp-header]
set -euo pipefail
form=$1 treebake=$2 fixture=$3 work=$4 checksum=$5
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $1"; exit 77; }
fail() { echo "FAIL: $1" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work" && cd "$work"
"$treebake" "$fixture" archive.bin -binary >/dev/null
want=$("$checksum" archive.bin)
echo "binary archive: $want"

# same_as label actual: the program's line must equal the binary archive's.
same_as() { [ "$2" = "$want" ] || fail "$1 printed '$2', the binary archive is '$want'"; echo "$1: $2"; }

case $form in
cpp)
  client=$6 header=$7
  "$treebake" "$fixture" resources.h >/dev/null
  cmp resources.h "$header" || fail "the built-in header differs from a fresh run"
  same_as "g++" "$("$client" "$fixture" | head -1)"
  "$client" "$fixture" >/dev/null || fail "the archive read back wrong"
  ;;
csharp)
  command -v mcs >/dev/null && command -v mono >/dev/null || skip "mcs or mono missing"
  "$treebake" "$fixture" resources.cs -csharp >/dev/null
  mcs -nologo -warnaserror+ -out:plain.exe "$here/csharp/Program.cs" resources.cs
  same_as "mcs" "$(mono plain.exe | sed 's/ internal$//')"
  [ "$(mono plain.exe)" = "$want internal" ] || fail "the class is not internal by default"
  mcs -nologo -warnaserror+ -define:KORVAN_APP_RESOURCE_PUBLIC -out:public.exe "$here/csharp/Program.cs" resources.cs
  [ "$(mono public.exe)" = "$want public" ] || fail "KORVAN_APP_RESOURCE_PUBLIC did not make the class public"
  mcs -nologo -warnaserror+ -define:KORVAN_APP_RESOURCE_SKIP -out:skip.exe "$here/csharp/Program.cs" resources.cs
  [ "$(mono skip.exe)" = "skipped" ] || fail "KORVAN_APP_RESOURCE_SKIP build misbehaved"
  echo "mcs: both symbols honoured"
  ;;
dlang)
  command -v gdc >/dev/null || skip "gdc missing"
  "$treebake" "$fixture" packed.d -dlang >/dev/null
  gdc -Wall -Werror -o prog "$here/dlang/prog.d" packed.d
  same_as "gdc" "$(./prog)"
  ;;
go)
  command -v go >/dev/null || skip "go missing"
  mkdir -p go/cache go/path go/home
  export GOCACHE=$work/go/cache GOPATH=$work/go/path HOME=$work/go/home
  export GOFLAGS= GOPROXY=off GOTOOLCHAIN=local GO111MODULE=auto CGO_ENABLED=0
  "$treebake" "$fixture" resources.go -go >/dev/null
  cp "$here/go/main.go" .
  go vet main.go resources.go
  go build -o prog main.go resources.go
  same_as "go" "$(./prog)"
  ;;
*) fail "unknown form $form" ;;
esac
