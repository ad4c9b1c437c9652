#!/usr/bin/env bash
# treebake-serve against nginx in one run, with wrk: 1 KB, 64 KB and 1 MB files, keep-alive,
# 64 connections, our server on one dispatcher thread and nginx with one worker process
# (sendfile on, open_file_cache) serving the same files unpacked to disk, each on a free
# loopback port. Then the memory of each with 1,000 idle keep-alive connections, against
# the goal of the archive's size plus 16 MB. The table is kept in bench/RESULTS.md.
# With 4 cores or more, both servers are pinned to the last core and wrk to the two
# before it (PIN=0 leaves them to the scheduler): on a shared machine the servers then
# meet the same neighbours, and wrk never steals the servers' core.
#   bash bench/http.bench.sh BUILD_DIR        (DURATION=5 seconds per wrk run, RUNS=3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx_conf.sh"
build=$(cd "${1:-build}" && pwd)
duration=${DURATION:-5}
runs=${RUNS:-3}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
cores=$(nproc)
server_pin=() wrk_pin=() pinning="not pinned"
if [ "${PIN:-1}" != 0 ] && [ "$cores" -ge 4 ] && command -v taskset >/dev/null; then
  server_pin=(taskset -c $((cores - 1)))
  wrk_pin=(taskset -c $((cores - 3)),$((cores - 2)))
  pinning="both servers pinned to core $((cores - 1)), wrk to cores $((cores - 3)) and $((cores - 2))"
fi

scratch=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # nginx's worker may run as another user
mkdir -p "$scratch/site" "$scratch/nginx"
# Incompressible files, so that both serve the same bytes as stored.
head -c 1024 /dev/urandom >"$scratch/site/1k.bin"
head -c 65536 /dev/urandom >"$scratch/site/64k.bin"
head -c 1048576 /dev/urandom >"$scratch/site/1m.bin"
"$build/treebake" "$scratch/site" "$scratch/site.vrx" -binary -quiet
archive_bytes=$(stat -c %s "$scratch/site.vrx")

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"${server_pin[@]}" "$build/treebake-serve" "$scratch/site.vrx" --threads 1 >"$scratch/serve.out" &
ours=$!
pids+=($ours)
for _ in $(seq 100); do grep -q '^serving' "$scratch/serve.out" && break; sleep 0.05; done
our_url=$(sed -n 's/^serving .* at //p' "$scratch/serve.out")
our_url=${our_url%/}

port=$(free_port)
nginx_conf "$scratch/nginx" "$scratch/site" "$port" 1 4096
"${server_pin[@]}" "$nginx_bin" -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" 2>"$scratch/nginx/start.log" &
pids+=($!)
nginx_url="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf -o /dev/null "$nginx_url/1k.bin" && break; sleep 0.05; done
cmp -s <(curl -s "$our_url/1m.bin") "$scratch/site/1m.bin" || { echo "treebake-serve serves other bytes" >&2; exit 1; }
cmp -s <(curl -s "$nginx_url/1m.bin") "$scratch/site/1m.bin" || { echo "nginx serves other bytes" >&2; exit 1; }
nginx_worker=$(pgrep -P "${pids[1]}" | head -1)

# wrk's requests per second and 99th percentile in ms.
measure() {
  "${wrk_pin[@]}" wrk -t2 -c64 -d"${duration}s" --latency "$1" >"$scratch/wrk.txt" 2>&1
  local rps p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$scratch/wrk.txt")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$scratch/wrk.txt")
  echo "$rps $p99"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rows=""
for size in 1k 64k 1m; do
  : >"$scratch/ours" ; : >"$scratch/theirs"
  for _ in $(seq "$runs"); do  # alternated, so that load on the machine falls on both
    measure "$our_url/$size.bin" >>"$scratch/ours"
    measure "$nginx_url/$size.bin" >>"$scratch/theirs"
  done
  our_rps=$(cut -d' ' -f1 "$scratch/ours" | median); our_p99=$(cut -d' ' -f2 "$scratch/ours" | median)
  their_rps=$(cut -d' ' -f1 "$scratch/theirs" | median); their_p99=$(cut -d' ' -f2 "$scratch/theirs" | median)
  rows+=$(awk -v s="$size" -v a="$our_rps" -v b="$their_rps" -v c="$our_p99" -v d="$their_p99" 'BEGIN {
    printf "| %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f |\n", s, a, b, a / b, c, d, c / d }')
  rows+=$'\n'
done

# Memory with 1,000 idle keep-alive connections, each having fetched the 1 KB file.
idle_rss() {  # URL PID: the server's resident kB while the connections are held
  /usr/bin/python3 - "$1" "$2" <<'PY'
import socket, sys, time, urllib.parse
url, pid = urllib.parse.urlparse(sys.argv[1]), sys.argv[2]
held = []
for _ in range(1000):
    s = socket.create_connection((url.hostname, url.port))
    s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 1024:
        got += s.recv(65536)
    held.append(s)
time.sleep(0.5)
with open("/proc/%s/status" % pid) as f:
    print(next(l.split()[1] for l in f if l.startswith("VmRSS:")))
for s in held:
    s.close()
PY
}
our_rss=$(idle_rss "$our_url" "$ours")
their_rss=$(idle_rss "$nginx_url" "$nginx_worker")
goal_kb=$(( archive_bytes / 1024 + 16 * 1024 ))

{
  echo "## HTTP: treebake-serve against nginx"
  echo
  echo "Written by \`bench/http.bench.sh\` (\`make bench\`). Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), wrk -t2 -c64 for ${duration} s, median of $runs runs alternated; $pinning."
  echo "treebake-serve runs on one dispatcher thread; nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') with one worker process, sendfile and open_file_cache, serving the same files from disk."
  echo
  echo "| file | treebake req/s | nginx req/s | ratio | treebake p99 ms | nginx p99 ms | p99 ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$rows"
  echo
  echo "Resident memory with 1,000 idle keep-alive connections (each fetched the 1 KB file): treebake-serve $(( our_rss / 1024 )) MB, nginx's worker $(( their_rss / 1024 )) MB; goal for treebake-serve: at most the archive ($(( archive_bytes / 1024 )) KB) plus 16 MB = $(( goal_kb / 1024 )) MB: $([ "$our_rss" -le "$goal_kb" ] && echo met || echo MISSED)."
} | tee /dev/stderr | bash "$here/results_section.sh" http "$here/RESULTS.md"
