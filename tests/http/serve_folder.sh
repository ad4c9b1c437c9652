#!/usr/bin/env bash
# What treebake-serve publishes of a folder, by curl: links out of the folder and key
# names left out (unless --follow-links or -i takes them), -i and -x as treebake reads
# them, and the 404s of files the packer leaves out saying why, once on standard error.
#   serve_folder.sh TREEBAKE_SERVE WORK_DIR
set -uo pipefail
serve=$1
work=$2/serve_folder.$$
rm -rf "$work"
mkdir -p "$work/site/css" "$work/site/js" "$work/site/keys" "$work/site/.well-known" "$work/outside"
server=
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

site=$work/site
printf '<!DOCTYPE html><title>x</title>\n' >"$site/index.html"
printf 'a{}' >"$site/css/a.css"
: >"$site/css/custom.css"
: >"$site/js/empty.js"
printf 'PIC' >"$site/pic.png"
printf 'plain' >"$site/plain.txt"
printf 'KEY' >"$site/server.PEM"
printf 'RSA' >"$site/keys/id_rsa"
printf 'known' >"$site/.well-known/security.txt"
printf 'SECRET' >"$work/outside/secret.txt"
ln -s ../outside "$site/outlink"                 # a folder out of the site
ln -s "$work/outside/secret.txt" "$site/out.txt"  # a file out of the site
ln -s css/a.css "$site/inlink.css"                # a link that stays inside

# start ARGS...: the server in the background; sets server and url.
. "$(dirname "$0")/start_server.sh"
stop() {
  kill $server
  wait $server
  server=
}

# Each row: status | path | Content-Type (or -) | a text the body holds (or -).
check_rows() {
  while IFS='|' read -r want path type body; do
    [ -z "$want" ] && continue
    got=$(curl -s -D "$work/head" -o "$work/body" "$url${path#/}" -w '%{http_code}')
    [ "$got" = "$want" ] || { fail "$*: $path: status $got, want $want"; continue; }
    [ "$type" = - ] || grep -qixF "Content-Type: $type" <(tr -d '\r' <"$work/head") ||
      fail "$*: $path: no Content-Type $type: $(tr -d '\r' <"$work/head" | tr '\n' '|')"
    [ "$body" = - ] || grep -qF -- "$body" "$work/body" || fail "$*: $path: body $(cat "$work/body"), want '$body'"
  done
}

start "$site" || { fail "server did not start: $(cat "$work/err")"; exit 1; }
check_rows default <<'ROWS'
200|/index.html|-|-
200|/inlink.css|text/css; charset=utf-8|a{}
404|/out.txt|-|out.txt is not served: it leads out of the served folder through a symbolic link (--follow-links serves it)
404|/outlink/secret.txt|-|outlink is not served: it leads out
404|/server.pem|-|server.PEM is not served: key and certificate names (*.pem, *.key, *.crt, *.p12, id_rsa*, id_ed25519*) are not served unless -i names them
404|/keys/id_rsa|-|key and certificate names
404|/css/custom.css|text/css; charset=utf-8|/* 404 Not Found: css/custom.css is not served: empty files are left out, as treebake leaves them out */
404|/js/empty.js|text/javascript; charset=utf-8|/* 404 Not Found: js/empty.js is not served: empty files are left out
404|/.well-known/security.txt|text/plain; charset=utf-8|names beginning with "." are left out, as treebake leaves them out
404|/css/./../.well-known/security.txt|-|.well-known/security.txt is not served
404|/missing.css|text/plain; charset=utf-8|-
200|/pic.png|image/png|PIC
ROWS
curl -s -o /dev/null "${url}css/custom.css"  # asked again: no second warning
# The links out are named once, when the walk passes over them; each file asked for once.
for line in "warning: $site/outlink is left out: it leads out of the served folder through a symbolic link (--follow-links serves it)" \
  "warning: $site/out.txt is left out: it leads out of the served folder through a symbolic link (--follow-links serves it)" \
  "warning: css/custom.css was asked for but is not served: empty files are left out, as treebake leaves them out" \
  "warning: .well-known/security.txt was asked for but is not served: names beginning with \".\" are left out, as treebake leaves them out" \
  "warning: server.PEM was asked for but is not served: key and certificate names (*.pem, *.key, *.crt, *.p12, id_rsa*, id_ed25519*) are not served unless -i names them"; do
  [ "$(grep -cxF -- "$line" "$work/err")" = 1 ] || fail "not once on standard error: $line (got: $(cat "$work/err"))"
done
grep -q "secret\|SECRET" "$work/err" && fail "a file out of the folder was named: $(cat "$work/err")"

# A file of the folder made a link out while it is served: left out, never read, not
# even before the walk that follows a pack from events alone.
rm "$site/plain.txt" && ln -s "$work/outside/secret.txt" "$site/plain.txt"
answer=
for _ in $(seq 200); do
  answer=$(curl -s "${url}plain.txt" -w '%{http_code}')
  case $answer in *SECRET*) fail "plain.txt made a link out was served"; break ;; *404) break ;; esac
  sleep 0.02
done
case $answer in *404) ;; *) fail "plain.txt made a link out: $answer, not 404" ;; esac
stop
printf 'plain' >"$work/plain" && mv -f "$work/plain" "$site/plain.txt"

start "$site" --follow-links || fail "--follow-links did not start: $(cat "$work/err")"
check_rows --follow-links <<'ROWS'
200|/out.txt|-|SECRET
200|/outlink/secret.txt|-|SECRET
404|/server.pem|-|-
ROWS
grep -q "is left out" "$work/err" && fail "--follow-links left links out: $(cat "$work/err")"
stop

# -i and -x as treebake reads them: the last of each counts, exclusion wins, and an
# include pattern that names a key publishes it.
start "$site" -i '*.css' -i '*.html;keys/*;*.png' -x 'keys/*' -x '*.png;index.html' ||
  fail "-i -x did not start: $(cat "$work/err")"
check_rows -i -x <<'ROWS'
200|/keys/id_rsa|-|RSA
404|/server.pem|-|server.PEM is not served: the -i list does not name it
404|/css/a.css|-|css/a.css is not served: the -i list does not name it
404|/pic.png|-|pic.png is not served: the -x list leaves it out
404|/index.html|-|index.html is not served: the -x list leaves it out
ROWS
stop

# The lists and the link rule are for folders: an archive is served whole.
printf 'x' >"$work/archive.bin"
"$serve" "$work/archive.bin" -x '*.png' 2>"$work/err"
status=$?
[ $status = 1 ] && grep -qxF "treebake-serve: -i, -x and --follow-links select the files of a folder, $work/archive.bin is none" "$work/err" ||
  fail "-x on an archive: status $status, $(cat "$work/err")"
"$serve" "$site" -i 2>"$work/err"
[ "$(head -n 1 "$work/err")" = "treebake-serve: option -i needs a value" ] || fail "-i without a value: $(head -n 1 "$work/err")"

[ $failed = 0 ] && echo "serve_folder: all rows passed"
exit $failed
