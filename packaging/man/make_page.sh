#!/bin/sh
# Writes a program's manual page: TEMPLATE with its synopsis and options taken
# from what the built PROGRAM's -h prints, so the page and -h cannot drift apart.
# usage: make_page.sh PROGRAM TEMPLATE OUTPUT VERSION DATE
set -eu
[ $# -eq 5 ] || { echo "usage: make_page.sh PROGRAM TEMPLATE OUTPUT VERSION DATE" >&2; exit 2; }
program=$1 template=$2 output=$3 version=$4 date=$5
here=$(dirname "$0")
tmp="$output.tmp"
trap 'rm -f "$tmp" "$tmp.help" "$tmp.synopsis" "$tmp.body"' EXIT

# qel-host writes its usage to standard error, the others to standard output.
"$program" -h >"$tmp.help" 2>&1 || { echo "make_page: $program -h failed" >&2; cat "$tmp.help" >&2; exit 1; }
awk -v part=synopsis -f "$here/usage_to_roff.awk" "$tmp.help" >"$tmp.synopsis"
awk -v part=body -f "$here/usage_to_roff.awk" "$tmp.help" >"$tmp.body"
[ -s "$tmp.body" ] || { echo "make_page: nothing to show from $program -h" >&2; exit 1; }

awk -v version="$version" -v date="$date" -v synopsis="$tmp.synopsis" -v body="$tmp.body" '
  function insert(file,    l) { while ((getline l < file) > 0) print l; close(file) }
  $0 == "@SYNOPSIS@" { insert(synopsis); next }
  $0 == "@BODY@" { insert(body); next }
  { gsub(/@VERSION@/, version); gsub(/@DATE@/, date); print }
' "$template" >"$tmp"
mv "$tmp" "$output"
