#!/usr/bin/env bash
# Puts standard input into bench/RESULTS.md as the section NAME, between the lines
# "<!-- begin NAME -->" and "<!-- end NAME -->", replacing that section when it is there
# and appending it otherwise, so that each benchmark script keeps only its own table.
#   ... | bash bench/results_section.sh NAME RESULTS_FILE
set -euo pipefail
name=$1
file=$2
body=$(mktemp)
trap 'rm -f "$body" "$body.new"' EXIT
{ echo "<!-- begin $name -->"; cat; echo "<!-- end $name -->"; } >"$body"
touch "$file"
/usr/bin/python3 - "$name" "$file" "$body" <<'PY'
import sys
name, path, body = sys.argv[1], sys.argv[2], open(sys.argv[3]).read()
text = open(path).read()
begin, end = "<!-- begin %s -->" % name, "<!-- end %s -->\n" % name
if begin in text and end in text:
    a = text.index(begin)
    b = text.index(end, a) + len(end)
    text = text[:a] + body + text[b:]
else:
    text = (text + ("\n" if text and not text.endswith("\n\n") else "")) + body
open(path, "w").write(text)
PY
