#!/usr/bin/env bash
# treebake-serve --threads N against nginx with worker_processes N, in one run, with wrk:
# N = 1, 4 and every core the machine leaves after wrk's share; 1 KB, 64 KB and 1 MB files,
# keep-alive; requests/s and p99 latency, the median of RUNS runs alternated (ours, nginx,
# ours, nginx...). wrk runs on cores of its own (the last half of the cores this script may
# use), both servers on the others; first, at the largest N, wrk's threads and connections
# are raised until the figure stops moving, to show that wrk is not the limit. After each
# N's runs, the memory of each server holding 10,000 idle keep-alive connections that each
# fetched the 1 KB file. Goals at every N and size: requests/s at least 1.0x nginx's, p99 no worse;
# memory at most nginx's processes together. The section is kept in bench/RESULTS.md.
#   bash bench/threads.bench.sh BUILD_DIR
#     DURATION=5 seconds per wrk run, RUNS=3, IDLE=10000 connections held,
#     WRK_CORES=half the cores (rounded up), SWEEP=1 (0: no wrk sweep, 64 connections per
#     server thread), SWEEP_DURATION=3 seconds per run of the sweep
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx_conf.sh"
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
descriptors=$(ulimit -n)
[ "$descriptors" != unlimited ] || descriptors=1048576
if [ "$descriptors" -lt $(( idle + 100 )) ]; then
  notes+=("$idle idle connections need more descriptors than the hard limit $descriptors: held $(( descriptors - 100 ))")
  idle=$(( descriptors - 100 ))
fi
max_connections=$(( 2 * idle > 1024 ? 2 * idle : 1024 ))
connection_budget=$(( max_connections < descriptors - 200 ? max_connections : descriptors - 200 ))
sweep_seconds=${SWEEP_DURATION:-3}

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
  nginx_conf "$dir" "$scratch/site" "$port" "$n" $(( (max_connections + n - 1) / n )) reuseport 300s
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
  { time "${wrk_pin[@]}" wrk -t"$t" -c"$c" -d"${wrk_seconds:-$duration}s" --timeout 30s --latency "$url" >"$scratch/wrk.txt" 2>&1; } 2>"$scratch/time.txt"
  after=$(cpu_ticks "$@")
  if grep -q 'Non-2xx\|Socket errors' "$scratch/wrk.txt"; then
    echo "wrk saw errors from $url:" >&2; cat "$scratch/wrk.txt" >&2
    local who=nginx
    [ "${url#"$our_url"}" = "$url" ] || who=treebake-serve
    echo "errors from $who (${url##*/}) at -t$t -c$c: $(grep 'Non-2xx\|Socket errors' "$scratch/wrk.txt" | tr -s ' ' | tr '\n' ' ')" >>"$scratch/errors"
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
at_least() { echo $(( $1 > $2 ? $1 : $2 )); }

# wrk raised until the figure stops moving, at the largest N, for each file. First its
# threads, doubled up to one per wrk core, at 64 connections per server thread (one run of
# each server per setting); then doubled further while either server gains more than 10%
# from a doubling (at most 4 per wrk core); then its connections, doubled the same way (at
# most 1024 per server thread and 2 GB of answers in flight). Each doubling is weighed
# against the setting before it in the same minute: the two alternated twice (ours, ours
# doubled, nginx, nginx doubled, and again), the better of each's two runs kept, so that
# the load of a shared machine, which moves by the minute, falls on both. The runs below
# use, for each file, the threads and the connections per server thread where the figure
# stopped moving.
declare -A use_threads=([1k]=$wrk_threads [64k]=$wrk_threads [1m]=$wrk_threads)
declare -A per_thread=([1k]=64 [64k]=64 [1m]=64)
sweep_rows="" sweep_verdicts=""
sweep_row() {  # SIZE THREADS CONNECTIONS OURS NGINX (measure's lines)
  sweep_rows+=$(awk -v s="$1" -v t="$2" -v c="$3" -v a="$4" -v b="$5" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "| %s | -t%d -c%d | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f |\n", s, t, c, x[1], x[3], x[4], y[1], y[3], y[4] }')
  sweep_rows+=$'\n'
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, p, " "); split(b, q, " "); print (q[1] > p[1]) ? b : a }'; }
sweep_point() {  # SIZE THREADS CONNECTIONS: one run of each, in the table
  sweep_row "$1" "$2" "$3" "$(wrk_seconds=$sweep_seconds measure "$our_url/$1.bin" "$2" "$3" "$ours")" \
    "$(wrk_seconds=$sweep_seconds measure "$nginx_url/$1.bin" "$2" "$3" $(nginx_pids))"
}
# Sets gain_ours and gain_theirs (the doubled setting's req/s over the base's), got_wrk (the
# cores wrk kept busy at the base), and moved (1 when either gained more than 10%).
sweep_pair() {  # SIZE THREADS CONNECTIONS THREADS2 CONNECTIONS2
  local a="0" a2="0" b="0" b2="0" _
  for _ in 1 2; do
    a=$(better "$a" "$(wrk_seconds=$sweep_seconds measure "$our_url/$1.bin" "$2" "$3" "$ours")")
    a2=$(better "$a2" "$(wrk_seconds=$sweep_seconds measure "$our_url/$1.bin" "$4" "$5" "$ours")")
    b=$(better "$b" "$(wrk_seconds=$sweep_seconds measure "$nginx_url/$1.bin" "$2" "$3" $(nginx_pids))")
    b2=$(better "$b2" "$(wrk_seconds=$sweep_seconds measure "$nginx_url/$1.bin" "$4" "$5" $(nginx_pids))")
  done
  sweep_row "$1" "$2" "$3" "$a" "$b"
  sweep_row "$1" "$4" "$5" "$a2" "$b2"
  gain_ours=$(awk -v x="${a%% *}" -v y="${a2%% *}" 'BEGIN { printf "%+.0f%%", (y / x - 1) * 100 }')
  gain_theirs=$(awk -v x="${b%% *}" -v y="${b2%% *}" 'BEGIN { printf "%+.0f%%", (y / x - 1) * 100 }')
  got_wrk=$(awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[4] > y[4]) ? x[4] : y[4] }')
  moved=$(awk -v a="${a%% *}" -v a2="${a2%% *}" -v b="${b%% *}" -v b2="${b2%% *}" 'BEGIN { print (a2 > a * 1.1 || b2 > b * 1.1) ? 1 : 0 }')
}
sweep() {  # N SIZE
  local n=$1 size=$2 t=1 c verdict
  while [ "$t" -lt "$wrk_threads" ]; do sweep_point "$size" "$t" "$(at_least $(( 64 * n )) "$t")"; t=$(( t * 2 )); done
  t=$wrk_threads c=$(at_least $(( 64 * n )) "$wrk_threads")
  while :; do
    if [ $(( 2 * t )) -gt $(( 4 * wrk_threads )) ]; then verdict="threads: still moving at -t$t, the most tried"; break; fi
    sweep_pair "$size" "$t" "$c" $(( 2 * t )) "$(at_least "$c" $(( 2 * t )))"
    verdict="threads: -t$(( 2 * t )) instead of -t$t moved treebake-serve by $gain_ours, nginx by $gain_theirs"
    [ "$moved" = 1 ] || break
    t=$(( 2 * t )); c=$(at_least "$c" "$t")
  done
  # At most 1024 per server thread, the descriptors, and 2 GB of answers in flight.
  local cap=$(( 1024 * n < connection_budget ? 1024 * n : connection_budget ))
  local in_flight=$(( 2048 * 1048576 / $(stat -c %s "$scratch/site/$size.bin") ))
  cap=$(( cap < in_flight ? cap : in_flight ))
  local wrk_busy=$got_wrk
  while :; do
    if [ $(( 2 * c )) -gt "$cap" ]; then verdict+="; connections: still moving at -c$c, the most tried"; break; fi
    sweep_pair "$size" "$t" "$c" "$t" $(( 2 * c ))
    verdict+="; connections: -c$(( 2 * c )) instead of -c$c moved treebake-serve by $gain_ours, nginx by $gain_theirs"
    wrk_busy=$got_wrk
    [ "$moved" = 1 ] || break
    c=$(( 2 * c ))
  done
  use_threads[$size]=$t per_thread[$size]=$(( c / n ))
  verdict+="; used: -t$t -c$c ($(( c / n )) per server thread), where wrk kept $wrk_busy cores busy of the $wrk_cores it runs on"
  if awk -v w="$wrk_busy" -v k="$wrk_cores" 'BEGIN { exit !(w >= 0.9 * k) }'; then
    verdict+=" (ALL BUSY: wrk may be the limit)"
  fi
  sweep_verdicts+="- $size: $verdict."$'\n'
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
if [ "${SWEEP:-1}" = 1 ]; then
  start_servers "$largest"
  for size in 1k 64k 1m; do sweep "$largest" "$size"; done
  stop_servers
fi
rows="" memory_rows="" threads_seen=""
for n in "${ns[@]}"; do
  start_servers "$n"
  threads_seen+="N=$n: $(ls /proc/$ours/task | wc -l) threads, nginx $(( $(nginx_pids | wc -w) - 1 )) workers; "
  for size in 1k 64k 1m; do
    t=${use_threads[$size]} c=$(at_least $(( per_thread[$size] * n )) "${use_threads[$size]}")
    : >"$scratch/ours"; : >"$scratch/theirs"
    for _ in $(seq "$runs"); do  # alternated, so that load on the machine falls on both
      measure "$our_url/$size.bin" "$t" "$c" "$ours" >>"$scratch/ours"
      measure "$nginx_url/$size.bin" "$t" "$c" $(nginx_pids) >>"$scratch/theirs"
    done
    row=$(awk -v s="$size" -v n="$n" -v wrk="-t$t -c$c" \
      -v a="$(column_median "$scratch/ours" 1)" -v b="$(column_median "$scratch/theirs" 1)" \
      -v c="$(column_median "$scratch/ours" 2)" -v d="$(column_median "$scratch/theirs" 2)" \
      -v e="$(column_median "$scratch/ours" 3)" -v f="$(column_median "$scratch/theirs" 3)" 'BEGIN {
      printf "| %s | %s | %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %s |\n", n, s, wrk, a, b, a / b, c, d, c / d, e, f,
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

pinning="treebake-serve and nginx pinned (taskset) to the same first N of cores $(cpu_list "${server_cpus[@]}"), one server loaded at a time; wrk to cores ${wrk_pin[2]:-(none)}"
[ "$wrk_cores" -gt 0 ] || pinning="nothing pinned (one core)"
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
    echo "wrk raised at N = $largest until the figure stops moving, $sweep_seconds s per run; each doubling against the setting before it, alternated twice (ours, ours doubled, nginx, nginx doubled), the better of two runs shown; cores busy: the server's and wrk's:"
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
  echo "| N | file | wrk | treebake req/s | nginx req/s | ratio | treebake p99 ms | nginx p99 ms | p99 ratio | treebake cores busy | nginx cores busy | goals (req/s, p99) |"
  echo "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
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
