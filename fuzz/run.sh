#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [fresh]
# Runs every fuzz target of BUILD_DIR for SECONDS, PARALLEL of them at a time, each from
# its committed seeds (fuzz/corpus/<name>) and dictionary (fuzz/<name>.dict), growing a
# corpus of its own under BUILD_DIR/corpus/<name>. Prints executions, findings and
# coverage per target; findings go to BUILD_DIR/findings/<name>/. Fails on any finding.
# "fresh" starts from the seeds alone, in a corpus that is emptied first (CI).
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-4}
fresh=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

run_one() {
  local bin=$1 name findings corpus log
  name=$(basename "$bin")
  name=${name#fuzz_}
  findings=$build/findings/$name
  corpus=$build/corpus/$name
  [ -n "$fresh" ] && corpus=$build/fresh-corpus/$name && rm -rf "$corpus"
  log=$build/logs/$name.log
  rm -rf "$findings"
  mkdir -p "$findings" "$corpus" "$(dirname "$log")"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  local dict=()
  [ -f "$here/$name.dict" ] && dict=("-dict=$here/$name.dict")
  # Leaks are reported and fail; an input slower than 10 s or above 2 GB is a finding.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  echo $? >"$log.status"
}
export -f run_one
export build seconds here fresh

ls "$build"/fuzz_* >/dev/null 2>&1 || { echo "no fuzz targets in $build" >&2; exit 2; }
printf '%s\n' "$build"/fuzz_* | xargs -P "$parallel" -I{} bash -c 'run_one {}'

failed=0
printf '%-16s %14s %8s %8s %8s  %s\n' target executions findings cov ft status
for bin in "$build"/fuzz_*; do
  name=$(basename "$bin")
  name=${name#fuzz_}
  log=$build/logs/$name.log
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  line=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1)
  cov=$(echo "$line" | awk '{print $2}')
  ft=$(echo "$line" | awk '{print $4}')
  found=$(find "$build/findings/$name" -type f | wc -l)
  status=$(cat "$log.status")
  verdict=ok
  if [ "$status" != 0 ] || [ "$found" != 0 ]; then
    verdict="FAILED (see $log)"
    failed=1
  fi
  printf '%-16s %14s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "$found" "${cov:-?}" "${ft:-?}" "$verdict"
done
exit $failed
