#!/usr/bin/env bash
# The webview example against the installed package, built in Debug: it reads its site
# folder live, and an edit of the page reloads it through the app scheme, with no build.
#   live.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp -r "$source/examples/site" "$work/site"
cmake -S "$source/examples/webview" -B "$work/debug" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DSITE="$work/site" >"$work/configure.log"
cmake --build "$work/debug" >"$work/build.log"

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$work/debug/treebake_webview_example" --check 2 \
  >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
# Waits for a line of the example's output: 120 s only matter on a failure.
wait_for() {
  for _ in $(seq 1200); do
    grep -qx "$1" "$work/out.txt" && return 0
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: no '$1' from the example"; cat "$work/out.txt" "$work/err.txt"; exit 1
}
wait_for "loaded: Shopping list"
sed -i 's|<title>Shopping list</title>|<title>Edited list</title>|' "$work/site/index.html"
wait_for "loaded: Edited list"
wait $pid
trap - EXIT
echo "live edit reloaded the page"
