#!/usr/bin/env bash
# The webview adapter against loopback HTTP, in the same WebKit process under Xvfb: one
# page fetches a 1 KB and a 1 MB file in loops, once through the app scheme and once
# from treebake-serve serving the same archive over loopback HTTP, alternated RUNS
# times; medians and their ratio go to bench/RESULTS.md.
#   bash bench/webview.bench.sh BUILD_DIR        (RUNS=3, SECONDS_EACH=3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
seconds=${SECONDS_EACH:-3}
[ -x "$build/bench/webview_bench" ] || { echo "webview bench not built (webkit2gtk-4.1 not found): skipped"; exit 0; }
command -v xvfb-run >/dev/null || { echo "missing xvfb-run: run scripts/install-deps" >&2; exit 1; }

scratch=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/site"
head -c 1024 /dev/urandom >"$scratch/site/1k.bin"
head -c 1000000 /dev/urandom >"$scratch/site/1m.bin"
cat >"$scratch/site/bench.html" <<'HTML'
<!DOCTYPE html><meta charset="utf-8"><title>bench</title>
<script>
const seconds = Number(new URLSearchParams(location.search).get("seconds") || 3);
async function loop(name) {
  let n = 0, bytes = 0;
  const start = performance.now();
  while (performance.now() - start < seconds * 1000) {
    const r = await fetch(name + "?" + n, { cache: "no-store" });
    bytes += (await r.arrayBuffer()).byteLength;
    n++;
  }
  const s = (performance.now() - start) / 1000;
  return [n / s, bytes / s / 1e6];
}
(async () => {
  const [small] = await loop("1k.bin");
  const [, big] = await loop("1m.bin");
  window.webkit.messageHandlers.report.postMessage(small.toFixed(0) + " " + big.toFixed(1));
})();
</script>
HTML
"$build/treebake" "$scratch/site" "$scratch/site.vrx" -binary -quiet
"$build/treebake-serve" "$scratch/site.vrx" >"$scratch/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "serving" "$scratch/serve.log" && break; sleep 0.1; done
url=$(sed -n 's/.* at \(http:[^ ]*\)$/\1/p' "$scratch/serve.log")
[ -n "$url" ] || { echo "treebake-serve did not start" >&2; cat "$scratch/serve.log" >&2; exit 1; }

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
  "$build/bench/webview_bench" "$scratch/site.vrx" "$url" "$runs" "$seconds" >"$scratch/out.txt" 2>/dev/null
cat "$scratch/out.txt"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
value() { awk -v w="$1" -v c="$2" '$1 == w {print $c}' "$scratch/out.txt" | median; }
s_req=$(value scheme 2) h_req=$(value http 2) s_mb=$(value scheme 3) h_mb=$(value http 3)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
{
  echo "## Webview: the app scheme against loopback HTTP"
  echo
  echo "Written by \`bench/webview.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores" \
    "(load average $(cut -d' ' -f1-3 /proc/loadavg)), WebKitGTK $(pkg-config --modversion webkit2gtk-4.1) under Xvfb," \
    "median of $runs runs alternated, ${seconds} s per loop."
  echo "One page fetches a file in a loop, one request at a time (\`fetch\` with \`cache: \"no-store\"\`), once through"
  echo "the app scheme (tool::webview::serve_scheme) and once from treebake-serve on 127.0.0.1, in the same WebKit process."
  echo
  echo "| file | scheme | HTTP | scheme / HTTP |"
  echo "|---|---:|---:|---:|"
  echo "| 1 KB, requests/s | $s_req | $h_req | $(ratio "$s_req" "$h_req") |"
  echo "| 1 MB, MB/s | $s_mb | $h_mb | $(ratio "$s_mb" "$h_mb") |"
} | tee /dev/stderr | bash "$here/results_section.sh" webview "$here/RESULTS.md"
