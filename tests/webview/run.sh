#!/usr/bin/env bash
# The webview tests under Xvfb: Chromium's screenshot of examples/site over HTTP first,
# then the example program loads its page, then the test program runs its checks.
#   run.sh WEBVIEW_TEST EXAMPLE TREEBAKE_SERVE SITE_FOLDER WORK_DIR
set -euo pipefail
test_program=$1 example=$2 serve=$3 site=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
# Each program gets a display of its own; -a picks a free one.
xvfb() { xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"; }

node "$here/chromium_shot.mjs" "$serve" "$site" "$work/chromium.png" 800 600

out=$(xvfb "$example" --check)
echo "$out"
[ "$out" = "loaded: Shopping list" ] || { echo "FAIL: the example did not load its page"; exit 1; }

cd "$work"
xvfb "$test_program" "$work" "$work/chromium.png"
