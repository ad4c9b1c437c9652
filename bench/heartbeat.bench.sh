#!/usr/bin/env bash
# The dispatcher's heartbeat with 10,000 idle connections (5,000 connected TCP pairs on
# one loop): heartbeats per second as they are, where the sweep looks only at entities
# that told they closed, against the same with one entity listed that cannot tell, which
# makes every heartbeat walk the whole list as every heartbeat did before, and against
# a dispatcher with no connection at all. Median of RUNS runs, each running all three
# one after the other. The table is kept in bench/RESULTS.md.
#   bash bench/heartbeat.bench.sh BUILD_DIR        (RUNS=5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
bench="$build/bench/bench_async"
[ -x "$bench" ] || { echo "missing $bench: build the bench targets first" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for ((i = 0; i < runs; i++)); do
  "$bench" --benchmark_filter=BM_HeartbeatIdleConnections --benchmark_min_time=0.5 \
    --benchmark_format=json >"$scratch/run$i.json"
done
section=$(/usr/bin/python3 - "$scratch" "$runs" <<'PY'
import json, statistics, sys
folder, runs = sys.argv[1], int(sys.argv[2])
rates = {"none": [], "told": [], "walked": []}
for i in range(runs):
    for b in json.load(open("%s/run%d.json" % (folder, i)))["benchmarks"]:
        name = b["name"]
        kind = "none" if "pairs:0/" in name else "walked" if name.endswith("walk_all:1") else "told"
        rates[kind].append(b["items_per_second"])
none, told, walked = (statistics.median(rates[k]) for k in ("none", "told", "walked"))
print("| one dispatcher | heartbeats/s |")
print("|---|---:|")
print("| no connection (a listener only) | %.0f |" % none)
print("| 10,000 idle connections, sweeping what told it closed | %.0f |" % told)
print("| 10,000 idle connections, walking every entity (as before) | %.0f |" % walked)
print("| ratio told / walking | %.1fx |" % (told / walked))
print("| ratio told / no connection | %.2f |" % (told / none))
PY
)
echo "$section"
{
  echo "## The dispatcher's heartbeat with idle connections"
  echo
  echo "Written by \`bench/heartbeat.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), median of $runs runs, each running all three one after the other."
  echo "One dispatcher with 5,000 connected TCP pairs (10,000 idle connections); \"as before\" lists one entity that cannot tell it closed, so every heartbeat walks all of them."
  echo
  echo "$section"
} | bash "$here/results_section.sh" heartbeat "$here/RESULTS.md"
