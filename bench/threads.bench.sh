#!/usr/bin/env bash
# treebake-serve --threads N against nginx with worker_processes N, in one run, with wrk:
# N = 1, 4 and every core the machine leaves after wrk's share; 1 KB, 64 KB and 1 MB files,
# keep-alive; requests/s and p99 latency, the median of RUNS runs alternated (ours, nginx,
# ours, nginx...). wrk runs on cores of its own (the last half of the cores this script may
# use), both servers on the others; first, at the largest N, wrk's threads and connections
# are raised until the figure stops moving, to show that wrk is not the limit. Then the
# memory of each server holding 10,000 idle keep-alive connections that each fetched the
# 1 KB file. Goals at every N and size: requests/s at least 1.0x nginx's, p99 no worse;
# memory at most nginx's processes together. The section is kept in bench/RESULTS.md.
#   bash bench/threads.bench.sh BUILD_DIR
#     DURATION=5 seconds per wrk run, RUNS=3, IDLE=10000 connections held,
#     WRK_CORES=half the cores (rounded up), SWEEP=1 (0: no wrk sweep)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
duration=${DURATION:-5}
runs=${RUNS:-3}
idle=${IDLE:-10000}
for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
notes=()  # what this machine made the run leave out or change

# The cores this script may run on, split between wrk (the last ones) and the servers.
read -r -a cpus <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
cores=${#cpus[@]}
wrk_cores=${WRK_CORES:-$(( (cores + 1) / 2 ))}
if [ "$cores" -lt 2 ]; then
  wrk_cores=0 server_cores=1
  notes+=("one core only: wrk and the servers share it, nothing is pinned; N = 4 skipped")
else
  [ "$wrk_cores" -ge 1 ] && [ "$wrk_cores" -lt "$cores" ] || { echo "WRK_CORES must be 1..$((cores - 1))" >&2; exit 1; }
  server_cores=$(( cores - wrk_cores ))
fi
cpu_list() { local IFS=,; echo "$*"; }  # CPU ids, comma-separated
server_cpus=("${cpus[@]:0:server_cores}")
wrk_pin=()
if [ "$wrk_cores" -gt 0 ]; then
  wrk_pin=(taskset -c "$(cpu_list "${cpus[@]:server_cores}")")
fi
wrk_threads=$(( wrk_cores > 0 ? wrk_cores : 1 ))
ns=(1)
if [ "$server_cores" -ge 4 ]; then ns+=(4); elif [ "$cores" -ge 2 ]; then
  notes+=("N = 4 skipped: $cores cores leave $server_cores to the servers after wrk's $wrk_cores")
fi
if [ "$server_cores" -gt 4 ] || { [ "$server_cores" -gt 1 ] && [ "$server_cores" -lt 4 ]; }; then ns+=("$server_cores")
elif [ "$server_cores" -eq 1 ]; then
  notes+=("every core left to the servers is N = 1: measured once")
fi
largest=${ns[-1]}

# Descriptors: the idle connections on the client side and on the server side, in
# processes of their own, and the files.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $(( idle + 100 )) ]; then
  notes+=("$idle idle connections need more descriptors than the hard limit $(ulimit -n): held $(( $(ulimit -n) - 100 ))")
  idle=$(( $(ulimit -n) - 100 ))
fi
max_connections=$(( 2 * idle > 1024 ? 2 * idle : 1024 ))

scratch=$(mktemp -d)
pids=()
stop_servers() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_servers; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # nginx's worker may run as another user
mkdir -p "$scratch/site"
# Incompressible files, so that both serve the same bytes as stored.
head -c 1024 /dev/urandom >"$scratch/site/1k.bin"
head -c 65536 /dev/urandom >"$scratch/site/64k.bin"
head -c 1048576 /dev/urandom >"$scratch/site/1m.bin"
"$build/treebake" "$scratch/site" "$scratch/site.vrx" -binary -quiet

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
await_answer() {  # URL: until it answers, at most 10 s
  for _ in $(seq 200); do curl -sf -o /dev/null "$1" && return; sleep 0.05; done
  echo "no answer from $1" >&2; exit 1
}

# Starts both servers at N threads / worker processes, pinned to the first N server
# cores; sets ours, our_url, nginx_master, nginx_url.
start_servers() {
  local n=$1 pin=(taskset -c "$(cpu_list "${server_cpus[@]:0:$1}")")
  [ "$wrk_cores" -gt 0 ] || pin=()
  "${pin[@]}" "$build/treebake-serve" "$scratch/site.vrx" --threads "$n" \
    --max-connections "$max_connections" --idle-timeout 300000 >"$scratch/serve.out" &
  ours=$!
  pids+=("$ours")
  for _ in $(seq 200); do grep -q '^serving' "$scratch/serve.out" && break; sleep 0.05; done
  our_url=$(sed -n 's/^serving .* at //p' "$scratch/serve.out")
  our_url=${our_url%/}

  # The same limit on connections for the whole server as ours; each worker its own
  # listening socket (reuseport), as each of our threads.
  local port dir=$scratch/nginx-$n
  port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $n;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $(( (max_connections + n - 1) / n )); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port reuseport;
    root $scratch/site;
  }
}
CONF
  "${pin[@]}" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" 2>"$dir/start.log" &
  nginx_master=$!
  pids+=("$nginx_master")
  nginx_url="http://127.0.0.1:$port"
  await_answer "$our_url/1k.bin"
  await_answer "$nginx_url/1k.bin"
  local size
  for size in 1k 64k 1m; do
    cmp -s <(curl -s "$our_url/$size.bin") "$scratch/site/$size.bin" || { echo "treebake-serve serves other bytes" >&2; exit 1; }
    cmp -s <(curl -s "$nginx_url/$size.bin") "$scratch/site/$size.bin" || { echo "nginx serves other bytes" >&2; exit 1; }
  done
}
nginx_pids() { echo "$nginx_master" $(pgrep -P "$nginx_master"); }

cpu_ticks() {  # PID...: user and system clock ticks of the processes, all threads
  local p sum=0 f
  for p in "$@"; do
    # Fields after the command name, which is in parentheses and may hold spaces.
    f=($(sed 's/^.*) //' "/proc/$p/stat"))
    sum=$(( sum + f[11] + f[12] ))
  done
  echo "$sum"
}
tick=$(getconf CLK_TCK)

# One wrk run: "req/s p99_ms server_cores_busy wrk_cores_busy", and the 1-minute load
# average noted in $scratch/loads.
measure() {  # URL THREADS CONNECTIONS SERVER_PID...
  local url=$1 t=$2 c=$3; shift 3
  cut -d' ' -f1 /proc/loadavg >>"$scratch/loads"
  local before after TIMEFORMAT='%R %U %S'
  before=$(cpu_ticks "$@")
  { time "${wrk_pin[@]}" wrk -t"$t" -c"$c" -d"${duration}s" --latency "$url" >"$scratch/wrk.txt" 2>&1; } 2>"$scratch/time.txt"
  after=$(cpu_ticks "$@")
  if grep -q 'Non-2xx\|Socket errors' "$scratch/wrk.txt"; then
    echo "wrk saw errors from $url:" >&2; cat "$scratch/wrk.txt" >&2
    echo "errors from $url at -t$t -c$c: $(grep 'Non-2xx\|Socket errors' "$scratch/wrk.txt" | tr -s ' ' | tr '\n' ' ')" >>"$scratch/errors"
  fi
  awk -v before="$before" -v after="$after" -v tick="$tick" -v timefile="$scratch/time.txt" '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
      else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
      p99 = v }
    END { getline line < timefile; split(line, t, " ")
      printf "%s %s %.2f %.2f\n", rps, p99, (after - before) / tick / t[1], (t[2] + t[3]) / t[1] }' "$scratch/wrk.txt"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { cut -d' ' -f"$2" "$1" | median; }
connections() { local c=$(( 64 * $1 )); echo $(( c > $2 ? c : $2 )); }  # N THREADS

# wrk raised until the figure stops moving, at the largest N: threads doubled up to one per
# wrk core and then twice that, then connections doubled twice; one run of each server per
# setting, alternated. The runs below use one thread per wrk core and 64 connections per
# server thread.
sweep_rows="" sweep_verdicts=""
sweep() {  # N SIZE
  local n=$1 size=$2 settings=() t=1 s
  while [ "$t" -lt "$wrk_threads" ]; do settings+=("$t $(connections "$n" "$t")"); t=$(( t * 2 )); done
  settings+=("$wrk_threads $(connections "$n" "$wrk_threads")" "$(( 2 * wrk_threads )) $(connections "$n" $(( 2 * wrk_threads )))")
  settings+=("$wrk_threads $(( 2 * $(connections "$n" "$wrk_threads") ))" "$wrk_threads $(( 4 * $(connections "$n" "$wrk_threads") ))")
  local used="$wrk_threads $(connections "$n" "$wrk_threads")"
  local our_used their_used our_best=0 their_best=0
  for s in "${settings[@]}"; do
    set -- $s
    local a b
    a=$(measure "$our_url/$size.bin" "$1" "$2" "$ours")
    b=$(measure "$nginx_url/$size.bin" "$1" "$2" $(nginx_pids))
    sweep_rows+=$(awk -v s="$size" -v t="$1" -v c="$2" -v a="$a" -v b="$b" -v used="$([ "$s" = "$used" ] && echo ' (used)')" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "| %s | -t%d -c%d%s | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f |\n", s, t, c, used, x[1], x[3], x[4], y[1], y[3], y[4] }')
    sweep_rows+=$'\n'
    if [ "$s" = "$used" ]; then our_used=${a%% *} their_used=${b%% *}; fi
    if [ "$1" -ge "$wrk_threads" ]; then
      our_best=$(awk -v x="${a%% *}" -v y="$our_best" 'BEGIN { print (x > y) ? x : y }')
      their_best=$(awk -v x="${b%% *}" -v y="$their_best" 'BEGIN { print (x > y) ? x : y }')
    fi
  done
  sweep_verdicts+=$(awk -v s="$size" -v a="$our_used" -v ab="$our_best" -v b="$their_used" -v bb="$their_best" 'BEGIN {
    verdict = (ab <= a * 1.05 && bb <= b * 1.05) ? "wrk is not the limit" : "wrk MAY BE THE LIMIT"
    printf "- %s: more threads or connections than used moved treebake-serve by %+.1f%%, nginx by %+.1f%%: %s.\n",
      s, (ab / a - 1) * 100, (bb / b - 1) * 100, verdict }')
  sweep_verdicts+=$'\n'
}

# Resident and proportional memory of a set of processes while IDLE connections that each
# fetched the 1 KB file are held: "rss_kB pss_kB still_open".
idle_memory() {  # URL PID...
  local url=$1; shift
  coproc HOLD { exec /usr/bin/python3 "$here/idle_connections.py" "$url/1k.bin" "$idle"; }
  local hold_pid=$HOLD_PID out=${HOLD[0]} in=${HOLD[1]} word held open
  read -r -u "$out" word held || { echo "idle_connections failed against $url" >&2; exit 1; }
  sleep 0.5  # the servers' last writes settle
  local rss=0 pss=0 p
  for p in "$@"; do
    rss=$(( rss + $(awk '$1 == "Rss:" { print $2 }' "/proc/$p/smaps_rollup") ))
    pss=$(( pss + $(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup") ))
  done
  echo >&"$in"
  read -r -u "$out" word word open
  wait "$hold_pid" || true
  echo "$rss $pss $open"
}
base_memory() {  # PID...: "rss_kB pss_kB" with no connection
  local rss=0 pss=0 p
  for p in "$@"; do
    rss=$(( rss + $(awk '$1 == "Rss:" { print $2 }' "/proc/$p/smaps_rollup") ))
    pss=$(( pss + $(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup") ))
  done
  echo "$rss $pss"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
start_time=$(date -u '+%Y-%m-%d %H:%M')
rows="" memory_rows="" goals="" threads_seen=""
for n in "${ns[@]}"; do
  start_servers "$n"
  threads_seen+="N=$n: $(ls /proc/$ours/task | wc -l) threads, nginx $(( $(nginx_pids | wc -w) - 1 )) workers; "
  [ "${SWEEP:-1}" = 1 ] && [ "$n" = "$largest" ] && for size in 1k 64k 1m; do sweep "$n" "$size"; done
  c=$(connections "$n" "$wrk_threads")
  for size in 1k 64k 1m; do
    : >"$scratch/ours"; : >"$scratch/theirs"
    for _ in $(seq "$runs"); do  # alternated, so that load on the machine falls on both
      measure "$our_url/$size.bin" "$wrk_threads" "$c" "$ours" >>"$scratch/ours"
      measure "$nginx_url/$size.bin" "$wrk_threads" "$c" $(nginx_pids) >>"$scratch/theirs"
    done
    row=$(awk -v s="$size" -v n="$n" \
      -v a="$(column_median "$scratch/ours" 1)" -v b="$(column_median "$scratch/theirs" 1)" \
      -v c="$(column_median "$scratch/ours" 2)" -v d="$(column_median "$scratch/theirs" 2)" \
      -v e="$(column_median "$scratch/ours" 3)" -v f="$(column_median "$scratch/theirs" 3)" 'BEGIN {
      printf "| %s | %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %s |\n", n, s, a, b, a / b, c, d, c / d, e, f,
        (a >= b ? "met" : sprintf("MISSED by %.0f%%", (1 - a / b) * 100)) ", " (c <= d ? "met" : sprintf("MISSED by %.0f%%", (c / d - 1) * 100)) }')
    rows+="$row"$'\n'
  done
  # After the runs, as a server that has been serving: without connections, then with.
  our_base=$(base_memory "$ours"); their_base=$(base_memory $(nginx_pids))
  idle_memory "$our_url" "$ours" >"$scratch/memory"
  read -r our_rss our_pss our_open <"$scratch/memory"
  idle_memory "$nginx_url" $(nginx_pids) >"$scratch/memory"
  read -r their_rss their_pss their_open <"$scratch/memory"
  memory_rows+=$(awk -v n="$n" -v ob="$our_base" -v tb="$their_base" -v a="$our_rss" -v b="$our_pss" -v c="$their_rss" -v d="$their_pss" \
    -v oo="$our_open" -v to="$their_open" -v idle="$idle" 'BEGIN {
    split(ob, x, " "); split(tb, y, " ")
    printf "| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f | %.0f | %.2f | %s | %s / %s |\n", n,
      x[2] / 1024, a / 1024, b / 1024, y[2] / 1024, c / 1024, d / 1024,
      (b - x[2]) * 1024 / idle, (d - y[2]) * 1024 / idle, b / d,
      (b <= d ? "met" : sprintf("MISSED by %.0f%%", (b / d - 1) * 100)), oo, to }')
  memory_rows+=$'\n'
  stop_servers
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
[ ! -f "$scratch/errors" ] || mapfile -t -O "${#notes[@]}" notes <"$scratch/errors"
load_range=$(sort -g "$scratch/loads" | sed -n '1p;$p' | paste -sd' ' | awk '{ printf "%s to %s", $1, $2 }')

pinning="treebake-serve and nginx pinned (taskset) to the same first N of cores $(cpu_list "${server_cpus[@]}"), one server loaded at a time; wrk to cores ${wrk_pin[2]:-(none)} with -t$wrk_threads and 64 connections per server thread"
[ "$wrk_cores" -gt 0 ] || pinning="nothing pinned (one core); wrk -t1 with 64 connections"
{
  echo "## HTTP on N threads: treebake-serve --threads N against nginx worker_processes N"
  echo
  echo "Written by \`bench/threads.bench.sh\` (\`make bench\`). Measured $start_time UTC on $cores cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)); load average $load_start at the start, $load_end at the end, 1-minute load $load_range during the wrk runs."
  echo "$pinning. wrk ${duration} s per run, keep-alive, median of $runs runs alternated (ours, nginx, ours...)."
  echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///'): sendfile, tcp_nopush, open_file_cache, access_log off, listen reuseport (a listening socket per worker, as one per thread of ours), worker_connections $max_connections / N; the same files unpacked to disk. treebake-serve --max-connections $max_connections."
  echo "Cores busy: the server's processor time over the run's wall time (all its threads or processes)."
  [ "${#notes[@]}" -eq 0 ] || printf -- '- %s\n' "${notes[@]}"
  if [ -n "$sweep_rows" ]; then
    echo
    echo "wrk raised at N = $largest, one run each (ours, then nginx, for each setting); cores busy: the server's and wrk's:"
    echo
    echo "| file | wrk | treebake req/s | treebake cores | wrk cores | nginx req/s | nginx cores | wrk cores |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    printf '%s' "$sweep_rows"
    echo
    printf '%s' "$sweep_verdicts"
  fi
  echo
  echo "Goal at every N and size: requests/s at least 1.0x nginx's, p99 no worse."
  echo
  echo "| N | file | treebake req/s | nginx req/s | ratio | treebake p99 ms | nginx p99 ms | p99 ratio | treebake cores busy | nginx cores busy | goals (req/s, p99) |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  printf '%s' "$rows"
  echo
  echo "Memory holding $idle idle keep-alive connections, each having fetched the 1 KB file, after the runs above (and without them just before); goal: treebake-serve at most nginx's master and workers together."
  echo "PSS (proportional set size) decides: nginx's workers are forks of its master and share its pages, which a sum of RSS would count once per process; PSS counts each page once, shared among the processes mapping it. RSS is shown beside it."
  echo
  echo "| N | treebake PSS MB, no connection | treebake RSS MB | treebake PSS MB | nginx PSS MB (sum), no connection | nginx RSS MB (sum) | nginx PSS MB (sum) | treebake bytes per connection | nginx bytes per connection | PSS ratio | goal | still open (ours / nginx) |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
  printf '%s' "$memory_rows"
  echo
  echo "Threads seen: ${threads_seen%; }."
} | tee /dev/stderr | bash "$here/results_section.sh" threads "$here/RESULTS.md"
