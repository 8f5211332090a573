#!/usr/bin/env bash
# The installed zsh completions load with compinit, and completing in a real
# interactive zsh offers the options and, for qel-host -name, the folder's
# saved sessions.
source "$(dirname "$0")/lib.sh" "$1"
command -v zsh >/dev/null || skip "zsh is not installed (scripts/setup installs it)"
install_prefix
functions=$prefix/share/zsh/site-functions

# compinit registers each, and each parses.
out=$(HOME=$tmp zsh -fc 'fpath=($1 $fpath); autoload -Uz compinit; compinit -u -D
  for c in qel-host qel qel-relayd; do
    [[ $_comps[$c] == _$c ]] || print "$c is not registered"
    autoload -Uz +X _$c >/dev/null || print "_$c does not load"
  done' zsh "$functions" 2>&1) || fail "compinit failed: $out"
[ -z "$out" ] || fail "$out"

home=$tmp/home
mkdir -p "$home/.qel-host/sessions" "$tmp/p/app"
app=$(cd "$tmp/p/app" && pwd -P)
printf '{"relay":"r","code":"c","host_token":"t","dir":"%s"}' "$app" >"$home/.qel-host/sessions/app-default.json"
printf '{"relay":"r","code":"c","host_token":"t","dir":"/elsewhere/app"}' >"$home/.qel-host/sessions/app-x.json"
printf '{"relay":"r","code":"c","host_token":"t"}' >"$home/.qel-host/sessions/app-old.json"

# line | the matches, sorted, separated by spaces
cases=(
  "qel-host -name |default old"
  "qel-host |default old"
  "qel-host -mo|-mode"
  "qel-host -mode |ask edits full plan"
  "qel b|bash bg-wait bye"
  "qel-relayd -tls|-tls-cert -tls-key"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line want <<<"$c"
  got=$(cd "$tmp/p/app" && HOME=$home TMPDIR=$tmp timeout 30 zsh -f "$here/zsh_complete.zsh" "$functions" "$line" |
    grep -v '^$' | tr '\n' ' ' | sed 's/ $//') || fail "\"$line\": zsh did not answer"
  [ "$got" = "$want" ] || fail "\"$line\": got \"$got\", want \"$want\""
done
finish
