# Sourced by the shell tests of treebake-serve, which set serve and work first.
# threads: the --threads option of every server the suite starts, from
# TREEBAKE_TEST_SERVER_THREADS when set (tests/CMakeLists.txt runs each suite on one
# thread and on four).
threads=(${TREEBAKE_TEST_SERVER_THREADS:+--threads "$TREEBAKE_TEST_SERVER_THREADS"})
# start ARGS...: starts "$serve" ARGS on those threads in the background, its output in
# $work/out and $work/err; sets server (its process id) and url once it says where it
# listens. False when it ended first or said nothing within 10 s.
start() {
  # Emptied here, not only by the redirection in the background, which may come after
  # the first look: the last server's URL would be read.
  : >"$work/out"
  "$serve" "$@" "${threads[@]}" >"$work/out" 2>"$work/err" &
  server=$!
  for _ in $(seq 200); do
    url=$(sed -n 's/^serving .* at //p' "$work/out")
    [ -n "$url" ] && return 0
    kill -0 $server 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
