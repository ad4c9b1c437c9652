#!/usr/bin/env bash
# treebake-serve answered by Debian's curl: one row per status and field the server
# promises, then the command's own behaviour (source forms, stop by signal, a taken
# port, an unreadable archive).
#   serve_curl.sh TREEBAKE TREEBAKE_SERVE WORK_DIR
set -uo pipefail
treebake=$1
serve=$2
work=$3/serve_curl.$$
rm -rf "$work"
mkdir -p "$work/site/js" "$work/site/docs" "$work/site/img"
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

site=$work/site
printf '<!DOCTYPE html><title>x</title>\n' >"$site/index.html"
head -c 3000 /dev/zero | tr '\0' 'a' >"$site/js/app.js"
printf 'GZ' >"$site/js/app.js.gz"
printf 'BR' >"$site/js/app.js.br"
printf '{}' >"$site/js/app.js.map"
printf 'export {};' >"$site/js/index-BxY7k2Qd.js"  # content-hashed, as bundlers name assets
printf 'docs\n' >"$site/docs/index.html"
printf '0123456789' >"$site/img/Pic.PNG"
head -c 3000000 /dev/urandom >"$site/big.bin"  # stored as it is: sent from the file
"$treebake" "$site" "$work/site.bin" -binary -quiet
"$treebake" "$site" "$work/site.h" -quiet

# Starts the server on the archive; sets server and url.
start() {
  "$serve" "$@" >"$work/out" 2>"$work/err" &
  server=$!
  for _ in $(seq 100); do
    url=$(sed -n 's/^serving .* at //p' "$work/out")
    [ -n "$url" ] && return 0
    kill -0 $server 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
start "$work/site.bin" || { fail "server did not start: $(cat "$work/err")"; exit 1; }
base=${url%/}
etag=$(curl -sI "$base/js/app.js" | tr -d '\r' | sed -n 's/^ETag: //Ip')
[ ${#etag} = 34 ] || fail "no strong ETag: $etag"

# status | path | curl options | fields the answer must hold ('^'-separated, exact lines)
rows=(
  "200|/||Content-Type: text/html; charset=utf-8^X-Content-Type-Options: nosniff^Accept-Ranges: bytes^Cache-Control: no-cache"
  "200|/JS/App.js||Content-Type: text/javascript; charset=utf-8^Vary: Accept-Encoding^Content-Length: 3000"
  "200|/img/pic.png||Content-Type: image/png"
  "200|/js/app.js.map||Content-Type: application/json; charset=utf-8^Cache-Control: no-cache"
  "200|/js/index-BxY7k2Qd.js||Cache-Control: public, max-age=31536000, immutable"
  "200|/docs/||Content-Type: text/html; charset=utf-8"
  "301|/docs||Location: /docs/"
  "404|/missing||X-Content-Type-Options: nosniff"
  "404|/%2e%2e/%2e%2e/etc/passwd|--path-as-is|"
  "400|/a%00b||"
  "400|/%C0%AE%C0%AE/||"
  "405|/|-X POST|Allow: GET, HEAD"
  "405|/|-X OPTIONS|Allow: GET, HEAD"
  "200|/js/app.js|-I|Content-Length: 3000"
  "421|/|-H Host:evil.example|"
  "200|/|-H Host:localhost:9999|"
  "304|/js/app.js|-H If-None-Match:$etag|ETag: $etag"
  "304|/js/app.js|-H If-None-Match:\"x\",$etag|"
  "200|/js/app.js|-H If-None-Match:\"x\"|"
  "206|/img/pic.png|-H Range:bytes=2-4|Content-Range: bytes 2-4/10^Content-Length: 3"
  "206|/img/pic.png|-H Range:bytes=-2|Content-Range: bytes 8-9/10"
  "206|/img/pic.png|-H Range:bytes=7-|Content-Range: bytes 7-9/10"
  "416|/img/pic.png|-H Range:bytes=10-|Content-Range: bytes */10"
  "200|/img/pic.png|-H Range:bytes=0-1,3-4|Accept-Ranges: bytes"
  "206|/js/app.js|-H Range:bytes=0-0 -H If-Range:$etag|"
  "200|/js/app.js|-H Range:bytes=0-0 -H If-Range:\"old\"|"
  "200|/js/app.js|-H Accept-Encoding:gzip,br|Content-Encoding: br^Content-Length: 2^Content-Type: text/javascript; charset=utf-8"
  "200|/js/app.js|-H Accept-Encoding:gzip;q=1,br;q=0|Content-Encoding: gzip"
  "200|/js/app.js|-H Accept-Encoding:br;q=0,gzip;q=0|Content-Length: 3000"
  "413|/|-H Content-Length:5 --data-binary hello -X GET|Connection: close"
  "400|/|-H Transfer-Encoding:chunked -H Content-Length:5 --data-binary hello -X GET|"
  "431|/|-H X-Big:$(head -c 17000 /dev/zero | tr '\0' 'b')|"
  "200|/|-0|Connection: close"
  "200|/|-H Connection:close|Connection: close"
)
for row in "${rows[@]}"; do
  IFS='|' read -r want path opts fields <<<"$row"
  # shellcheck disable=SC2086
  got=$(curl -s -o /dev/null -D - $opts "$base$path" | tr -d '\r')
  status=$(echo "$got" | head -1 | cut -d' ' -f2)
  [ "$status" = "$want" ] || { fail "$path $opts: status $status, want $want"; continue; }
  IFS='^' read -ra lines <<<"$fields"
  for line in "${lines[@]}"; do
    grep -qixF "$line" <<<"$got" || fail "$path $opts: no '$line' in: $(echo "$got" | tr '\n' '|')"
  done
done

# Keep-alive: two requests on one connection.
reuse=$(curl -sv "$base/" "$base/img/pic.png" -o /dev/null -o /dev/null 2>&1 | grep -c 'Re-using existing connection')
[ "$reuse" -ge 1 ] || fail "the connection was not kept alive"
# The bytes served are the file's bytes.
cmp -s <(curl -s "$base/js/app.js") "$site/js/app.js" || fail "js/app.js differs"
[ "$(curl -s -H 'Accept-Encoding: gzip' "$base/js/app.js")" = GZ ] || fail "gzip variant bytes"
cmp -s <(curl -s "$base/big.bin") "$site/big.bin" || fail "big.bin differs"
cmp -s <(curl -s -r 1000000-1999999 "$base/big.bin") <(tail -c +1000001 "$site/big.bin" | head -c 1000000) ||
  fail "a range of big.bin differs"
cmp -s <(curl -s "$base/big.bin" "$base/img/pic.png" "$base/big.bin") \
  <(cat "$site/big.bin" "$site/img/Pic.PNG" "$site/big.bin") || fail "big.bin twice on one connection differs"

# A second server on the same port: a message and status 3.
port=${base##*:}
"$serve" "$work/site.bin" --port "$port" >/dev/null 2>"$work/taken"
status=$?
[ $status = 3 ] || fail "taken port: status $status"
grep -q "cannot listen on 127.0.0.1:$port" "$work/taken" || fail "taken port message: $(cat "$work/taken")"

# SIGTERM: a clean stop, status 0.
kill -TERM $server
wait $server
status=$?
[ $status = 0 ] || fail "SIGTERM: status $status"

# The generated C++ source serves the same bytes; SIGINT stops it with status 0.
start "$work/site.h" || fail "source form did not start: $(cat "$work/err")"
cmp -s <(curl -s "${url}img/pic.png") "$site/img/Pic.PNG" || fail "C++ form: bytes differ"
cmp -s <(curl -s "${url}big.bin") "$site/big.bin" || fail "C++ form: big.bin differs"
kill -INT $server
wait $server
status=$?
[ $status = 0 ] || fail "SIGINT: status $status"

# IPv6: --host ::1 listens there and prints its URL with the address in brackets.
if /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  if start "$work/site.bin" --host ::1; then
    case $url in "http://[::1]:"*/) ;; *) fail "IPv6 URL: $url" ;; esac
    cmp -s <(curl -sg "${url}img/pic.png") "$site/img/Pic.PNG" || fail "IPv6: bytes differ"
    kill $server
    wait $server
  else
    fail "--host ::1 did not start: $(cat "$work/err")"
  fi
else
  echo "serve_curl: no IPv6 loopback here, IPv6 rows skipped"
fi

# Unreadable and foreign archives, and usage.
"$serve" "$work/nothing.bin" 2>"$work/err"
status=$?
[ $status = 2 ] && grep -q "cannot read" "$work/err" || fail "missing archive: status $status, $(cat "$work/err")"
"$serve" "$site/index.html" 2>"$work/err"
status=$?
[ $status = 2 ] && grep -q "holds no archive" "$work/err" || fail "not an archive: status $status"
# Each usage error says what is wrong before the usage text, with status 1.
while IFS='|' read -r args said; do
  # shellcheck disable=SC2086
  "$serve" $args 2>"$work/err"
  status=$?
  [ $status = 1 ] && [ "$(head -n 1 "$work/err")" = "treebake-serve: $said" ] ||
    fail "usage '$args': status $status, $(head -n 1 "$work/err")"
done <<ROWS
|no archive or folder given
$work/site.bin --port 70000|70000 is not a value --port takes
$work/site.bin --port|option --port needs a value
$work/site.bin --quiet|unknown option --quiet
$work/site.bin $work/other.bin|unexpected argument $work/other.bin
ROWS

[ $failed = 0 ] && echo "serve_curl: all rows passed"
exit $failed
