#!/usr/bin/env bash
# Each installed manual page renders with man without a warning, and says
# what its program's -h says: every line of -h, in order.
source "$(dirname "$0")/lib.sh" "$1"
command -v man >/dev/null || skip "man is not installed (scripts/setup installs man-db)"
install_prefix

# One line: runs of white space made one space.
squeeze() { tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'; }

for page in man1/qel-host.1 man1/qel.1 man8/qel-relayd.8; do
  program=$(basename "${page%.*}")
  file=$prefix/share/man/$page.gz
  [ -f "$file" ] || { fail "$page is not installed compressed"; continue; }
  if ! LC_ALL=C.UTF-8 MANWIDTH=1000 man --warnings=w -l "$file" >"$tmp/rendered" 2>"$tmp/warnings"; then
    fail "$page: man failed: $(cat "$tmp/warnings")"
    continue
  fi
  [ -s "$tmp/warnings" ] && fail "$page: warnings: $(cat "$tmp/warnings")"
  rendered=$(squeeze <"$tmp/rendered")

  HOME=$tmp "$prefix/bin/$program" -h >"$tmp/help" 2>&1 || fail "$program -h failed"
  rest=$rendered
  while IFS= read -r line; do
    [[ $line == "Usage of "* ]] && continue
    line=$(printf '%s' "${line#usage: }" | squeeze)
    [ -n "$line" ] || continue
    if [[ $rest != *"$line"* ]]; then
      fail "$page does not say, where -h does: $line"
      continue
    fi
    rest=${rest#*"$line"}
  done <"$tmp/help"
done
finish
