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
# The archive's header rules: every answer, and the docs folder's own cache rule.
printf '# rules of the archive\n/*\n  X-Site: archive\n/docs/*\n  Cache-Control: max-age=60\n' >"$site/_headers"
"$treebake" "$site" "$work/site.bin" -binary -quiet
"$treebake" "$site" "$work/site.h" -quiet

# start ARGS...: the server in the background; sets server and url.
. "$(dirname "$0")/start_server.sh"
# Rules of the command line come after the archive's: later ones win. Client-side
# routes get index.html.
start "$work/site.bin" --spa --header '/img/* X-Site: command line' --header '/img/* Cache-Control: max-age=5' ||
  { fail "server did not start: $(cat "$work/err")"; exit 1; }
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
  "200|/js/app.js||X-Site: archive^Cache-Control: no-cache"
  "200|/docs/||X-Site: archive^Cache-Control: max-age=60"
  "200|/img/pic.png||X-Site: command line^Cache-Control: max-age=5"
  "304|/js/app.js|-H If-None-Match:$etag|X-Site: archive"
  "206|/img/pic.png|-H Range:bytes=2-4|X-Site: command line"
  "404|/_headers||"
  "404|/_HEADERS||"
  "200|/settings/profile|-H Sec-Fetch-Mode:navigate|Content-Type: text/html; charset=utf-8^Cache-Control: no-cache^X-Site: archive"
  "200|/about|-H Accept:text/html|Content-Type: text/html; charset=utf-8"
  "304|/about|-H Sec-Fetch-Mode:navigate -H If-None-Match:$(curl -sI "$base/" | tr -d '\r' | sed -n 's/^ETag: //Ip')|"
  "404|/js/gone.js|-H Sec-Fetch-Mode:navigate|Content-Type: text/plain; charset=utf-8"
  "404|/about|-H Sec-Fetch-Mode:cors|"
  "404|/about||"
  "301|/docs|-H Sec-Fetch-Mode:navigate|Location: /docs/"
  "405|/about|-X POST -H Sec-Fetch-Mode:navigate|"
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

# The archive rewritten in place while it is served: what goes out is still the bytes
# checked at start, which the tags name; then the file is made again as it was.
big_tag=$(curl -sI "$base/big.bin" | tr -d '\r' | sed -n 's/^ETag: //Ip')
head -c "$(stat -c %s "$work/site.bin")" /dev/zero | dd of="$work/site.bin" conv=notrunc status=none
cmp -s <(curl -s "$base/big.bin") "$site/big.bin" || fail "after a rewrite in place, big.bin is not the bytes checked"
cmp -s <(curl -s -r 5000-9999 "$base/big.bin") <(tail -c +5001 "$site/big.bin" | head -c 5000) ||
  fail "after a rewrite in place, a range of big.bin is not the bytes checked"
[ "$(curl -sI "$base/big.bin" | tr -d '\r' | sed -n 's/^ETag: //Ip')" = "$big_tag" ] || fail "big.bin's tag changed"
"$treebake" "$site" "$work/site.bin" -binary -quiet

# A second server on the same port: a message and status 3.
port=${base##*:}
"$serve" "$work/site.bin" --port "$port" "${threads[@]}" >/dev/null 2>"$work/taken"
status=$?
[ $status = 3 ] || fail "taken port: status $status: $(head -c 4000 "$work/taken")"
grep -q "cannot listen on 127.0.0.1:$port" "$work/taken" || fail "taken port message: $(cat "$work/taken")"

# SIGTERM: a clean stop, status 0.
kill -TERM $server
wait $server
status=$?
[ $status = 0 ] || fail "SIGTERM: status $status"

# The generated C++ source serves the same bytes; SIGINT stops it with status 0.
start "$work/site.h" --spa docs/index.html || fail "source form did not start: $(cat "$work/err")"
[ "$(curl -s -H 'Sec-Fetch-Mode: navigate' "${url}deep/link")" = docs ] || fail "--spa FILE: not its page"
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
  timeout 10 "$serve" $args 2>"$work/err" >/dev/null
  status=$?
  [ $status = 1 ] && [ "$(head -n 1 "$work/err")" = "treebake-serve: $said" ] ||
    fail "usage '$args': status $status, $(head -n 1 "$work/err")"
done <<ROWS
|no archive or folder given
$work/site.bin --port 70000|70000 is not a value --port takes
$work/site.bin --port|option --port needs a value
$work/site.bin --quiet|unknown option --quiet
$work/site.bin --header|option --header needs a value
$work/site.bin --spa missing.html|--spa: missing.html is not in $work/site.bin
$work/site.bin $work/other.bin|unexpected argument $work/other.bin
--spa index.html $work/site.bin|unexpected argument $work/site.bin: --spa takes FILE only after the archive ($work/site.bin --spa index.html)
$work/site.bin --proxy /api=http://127.0.0.1:1 --proxy /api=http://localhost:2/v1|--proxy /api is given twice (http://127.0.0.1:1, http://localhost:2/v1)
$work/site.bin --proxy /api=http://user@127.0.0.1:1|--proxy /api=http://user@127.0.0.1:1: the target is a scheme, host, port and path only
ROWS

# Header rules the server refuses, each with what is wrong, status 1.
while IFS='|' read -r rule said; do
  timeout 10 "$serve" "$work/site.bin" --header "$rule" 2>"$work/err" >/dev/null
  status=$?
  [ $status = 1 ] && [ "$(head -n 1 "$work/err")" = "treebake-serve: --header '$rule': $said" ] ||
    fail "--header '$rule': status $status, $(head -n 1 "$work/err")"
done <<ROWS
/* Content-Length: 5|Content-Length is the server's own header: no rule sets it
/* content-range: bytes 0-1/2|Content-Range is the server's own header: no rule sets it
/* Transfer-Encoding: chunked|Transfer-Encoding is the server's own header: no rule sets it
/* Connection: close|Connection is the server's own header: no rule sets it
assets/* X-A: b|assets/* is not a path pattern (one begins with / or *)
/*|a rule is PATTERN Name: value
/* X-A:|X-A has no value
ROWS

# A _headers that cannot be read stops the start, naming its line, status 2; so in a folder.
mkdir -p "$work/bad"
printf 'x\n' >"$work/bad/index.html"
printf '/*\n  X-A: b\n  Connection: close\n' >"$work/bad/_headers"
"$treebake" "$work/bad" "$work/bad.bin" -binary -quiet
for source in "$work/bad.bin" "$work/bad"; do
  timeout 10 "$serve" "$source" 2>"$work/err" >/dev/null
  status=$?
  [ $status = 2 ] && [ "$(cat "$work/err")" = \
    "treebake-serve: $source: _headers line 3: Connection is the server's own header: no rule sets it" ] ||
    fail "bad _headers in $source: status $status, $(cat "$work/err")"
done

# A live folder: no-cache whatever the name or the rules say; its _headers is read again
# when it changes, and when it cannot be read the answers go without its rules.
live=$work/live
mkdir -p "$live"
printf 'x\n' >"$live/index.html"
printf 'export {};' >"$live/app-BxY7k2Qd.js"
printf '/*\n  X-Live: one\n  Cache-Control: max-age=99\n' >"$live/_headers"
# Waits until the answer for path holds the line (or, with "!", no longer holds it).
await_field() {
  for _ in $(seq 200); do
    got=$(curl -s -o /dev/null -D - "$url$1" | tr -d '\r')
    if [ "${3:-}" = "!" ]; then grep -qixF "$2" <<<"$got" || return 0
    else grep -qixF "$2" <<<"$got" && return 0; fi
    sleep 0.05
  done
  fail "live: $1 never got to ${3:-}'$2': $(echo "$got" | tr '\n' '|')"
}
if start --spa "$live"; then
  # A live folder's page also gets the live-reload script.
  [ "$(curl -s -H 'Sec-Fetch-Mode: navigate' "${url}a/route")" = $'x\n<script src="/.treebake/live.js" async></script>' ] ||
    fail "live: --spa before the folder"
  await_field app-BxY7k2Qd.js "X-Live: one"
  await_field app-BxY7k2Qd.js "Cache-Control: no-cache"
  printf '/*\n  X-Live: two\n' >"$live/_headers"
  await_field "" "X-Live: two"
  printf '/*\n  X-Live: three\n  Content-Length: 1\n' >"$live/_headers"
  await_field "" "X-Live: two" !
  await_field "" "X-Live: three" !
  grep -qxF "treebake-serve: $live: _headers line 3: Content-Length is the server's own header: no rule sets it (served without its rules until it reads)" \
    "$work/err" || fail "live: bad _headers not said: $(cat "$work/err")"
  kill $server
  wait $server
else
  fail "live folder did not start: $(cat "$work/err")"
fi

# How the folder's changes are found, said after the URL; with --poll, an edit is served
# from polling alone.
polled=$work/polled
mkdir -p "$polled"
printf 'x\n' >"$polled/a.txt"
if start "$polled" --poll 30; then
  grep -qxF "polling $polled for changes every 30 ms (--poll)" "$work/out" || fail "--poll not said: $(cat "$work/out")"
  printf 'polled\n' >"$polled/a.txt"
  for _ in $(seq 200); do [ "$(curl -s "${url}a.txt")" = polled ] && break; sleep 0.05; done
  [ "$(curl -s "${url}a.txt")" = polled ] || fail "--poll: the edit was not served"
  kill $server
  wait $server
else
  fail "live folder with --poll did not start: $(cat "$work/err")"
fi
if start "$polled"; then
  grep -qxF "watching $polled for changes" "$work/out" || fail "watching not said: $(cat "$work/out")"
  kill $server
  wait $server
fi
"$serve" "$work/site.bin" --poll 30 >/dev/null 2>"$work/err"
[ $? = 1 ] && grep -qxF "treebake-serve: --poll: $work/site.bin is not a folder" "$work/err" ||
  fail "--poll on an archive: $(cat "$work/err")"

[ $failed = 0 ] && echo "serve_curl: all rows passed"
exit $failed
