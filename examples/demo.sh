#!/usr/bin/env bash
# Packs examples/site into a C++ header with the built command, compiles the example
# program that embeds it against the built library, and runs it.
# usage: bash examples/demo.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=$build/demo
mkdir -p "$out"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -x "$build/treebake" ] && [ -f "$build/libtreebake_tool.a" ] ||
  { echo "demo: build first (make build): $build/treebake or libtreebake_tool.a missing" >&2; exit 1; }

echo "== treebake examples/site $out/site_resources.h -v site"
"$build/treebake" "$root/examples/site" "$out/site_resources.h" -v site

cxx=$(cache CMAKE_CXX_COMPILER)
flags=(-std=c++20 -O2 -Wall -Wextra)
[ "$(cache TREEBAKE_SANITIZE)" = ON ] && flags+=(-fsanitize=address,undefined -fno-omit-frame-pointer)
libs=("$build/libtreebake_tool.a" "$(cache TREEBAKE_LZF_LIBRARY)" $(pkg-config --libs libuv) -pthread)

echo "== building $out/site_demo"
"${cxx:-c++}" "${flags[@]}" -I"$root" -I"$out" -I"$(cache TREEBAKE_LZF_INCLUDE)" \
  "$root/examples/demo/main.cpp" "${libs[@]}" -o "$out/site_demo"

# The same site in a native window, from the same archive, through the webview adapter.
if [ -x "$build/treebake_webview_example" ]; then
  echo "== the webview example: $build/treebake_webview_example shows examples/site in a GTK window at app://localhost/"
  echo "   (run it in a desktop session; a Debug build reads examples/site live and reloads on a change)"
else
  echo "== the webview example (examples/webview) is built with the tests where webkit2gtk-4.1 is found"
fi

echo "== site_demo"
"$out/site_demo"
