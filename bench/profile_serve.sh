#!/usr/bin/env bash
# Where treebake-serve --threads N spends its time under wrk (keep-alive, one file), and the
# system calls it makes per answer beside nginx's with worker_processes N: perf's samples of
# the whole process (kernel included when perf_event_paranoid allows it), flat and by
# library, then strace's counts over a run of their own. Not part of `make bench`: its
# output is for reading, not a table to keep.
#   bash bench/profile_serve.sh BUILD_DIR     (THREADS=4, SIZE=1k|64k|1m, SECONDS_=5)
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/nginx_conf.sh"
build=$(cd "${1:-build}" && pwd)
n=${THREADS:-4}
size=${SIZE:-1k}
seconds=${SECONDS_:-5}
for tool in perf strace wrk nginx taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
read -r -a cpus <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
[ "${#cpus[@]}" -ge $(( 2 * n )) ] || { echo "needs $(( 2 * n )) cores: N for the server, N for wrk" >&2; exit 1; }
cpu_list() { local IFS=,; echo "$*"; }
server_pin=(taskset -c "$(cpu_list "${cpus[@]:0:n}")")
wrk_pin=(taskset -c "$(cpu_list "${cpus[@]:n}")")
wrk_threads=$(( ${#cpus[@]} - n ))
connections=$(( 64 * n > wrk_threads ? 64 * n : wrk_threads ))

scratch=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir -p "$scratch/site" "$scratch/nginx"
case $size in 1k) bytes=1024 ;; 64k) bytes=65536 ;; 1m) bytes=1048576 ;; *) echo "SIZE: 1k, 64k or 1m" >&2; exit 1 ;; esac
head -c "$bytes" /dev/urandom >"$scratch/site/$size.bin"
"$build/treebake" "$scratch/site" "$scratch/site.vrx" -binary -quiet

"${server_pin[@]}" "$build/treebake-serve" "$scratch/site.vrx" --threads "$n" >"$scratch/serve.out" &
ours=$!
pids+=("$ours")
for _ in $(seq 200); do grep -q '^serving' "$scratch/serve.out" && break; sleep 0.05; done
our_url=$(sed -n 's/^serving .* at //p' "$scratch/serve.out")
our_url=${our_url%/}/$size.bin

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_conf "$scratch/nginx" "$scratch/site" "$port" "$n" 4096 reuseport
"${server_pin[@]}" "$nginx_bin" -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" 2>"$scratch/nginx/start.log" &
nginx_master=$!
pids+=("$nginx_master")
nginx_url="http://127.0.0.1:$port/$size.bin"
for url in "$our_url" "$nginx_url"; do
  for _ in $(seq 200); do curl -sf -o /dev/null "$url" && break; sleep 0.05; done
done


echo "== treebake-serve --threads $n, $size, wrk -t$wrk_threads -c$connections; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"${wrk_pin[@]}" wrk -t"$wrk_threads" -c"$connections" -d"$(( seconds + 2 ))s" "$our_url" >"$scratch/wrk.txt" 2>&1 &
wrk_pid=$!
sleep 1  # past the connections' start
perf record -q --call-graph dwarf,16384 -F 997 -p "$ours" -o "$scratch/perf.data" -- sleep "$seconds" 2>/dev/null
wait "$wrk_pid"
grep 'Requests/sec' "$scratch/wrk.txt"
# Reads the profile; head ends perf's output early, which is no failure.
top() {  # LINES perf-report-options...
  local lines=$1; shift
  { perf report -i "$scratch/perf.data" --no-children --stdio "$@" 2>/dev/null | grep -v '^#' | grep -v '^$' | head -"$lines"; } || true
}
echo "-- by library"
top 12 -g none --sort dso
echo "-- by function, all"
top 40 -g none --sort dso,sym
echo "-- by function, outside the kernel"
{ top 400 -g none --sort dso,sym | grep -v '\[k\]' | head -30; } || true
echo "-- the answer path: treebake-serve's functions with what they call (inclusive), and self"
{ perf report -i "$scratch/perf.data" --children --stdio -g none --sort dso,sym 2>/dev/null | grep 'treebake-serve ' | cut -c1-200 | head -30; } || true
echo "-- the heaviest functions outside the kernel, with their callers"
{ top 4000 -g caller,0.5,callee,function,percent --percent-limit 1 --sort dso,sym | awk '/^ +[0-9.]+%/ { keep = ($0 !~ /\[k\]/) } keep' | head -120; } || true

syscalls() {  # LABEL URL PID...: system calls per answer, traced over a whole wrk run
  local label=$1 url=$2; shift 2
  local attach=() p
  for p in "$@"; do attach+=(-p "$p"); done
  strace -f -c -o "$scratch/strace.txt" "${attach[@]}" 2>/dev/null &
  local tracer=$!
  sleep 1  # attached
  "${wrk_pin[@]}" wrk -t"$wrk_threads" -c"$connections" -d3s "$url" >"$scratch/wrk.txt" 2>&1
  kill -INT "$tracer"
  wait "$tracer" || true
  local answers
  answers=$(awk '/requests in/ { print $1 }' "$scratch/wrk.txt")
  echo "-- $label: system calls per answer under strace ($answers answers, connections' start and end included)"
  awk -v answers="$answers" '$4 ~ /^[0-9]+$/ && $NF != "total" { printf "%8.2f %s\n", $4 / answers, $NF }' "$scratch/strace.txt" | sort -rn | head -12
}
syscalls "treebake-serve" "$our_url" $(ls "/proc/$ours/task")
syscalls "nginx" "$nginx_url" $(pgrep -P "$nginx_master")
