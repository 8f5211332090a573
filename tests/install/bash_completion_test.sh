#!/usr/bin/env bash
# The installed bash completions, found as bash-completion finds them, offer
# every option that each program's -h names, the values of -mode, and for
# qel-host -name the saved sessions of the folder, as -list counts them.
source "$(dirname "$0")/lib.sh" "$1"
loader=/usr/share/bash-completion/bash_completion
[ -f "$loader" ] || skip "bash-completion is not installed (scripts/setup installs it)"
install_prefix

# Saved sessions: two of folder /…/p/app, one of another folder "app", one
# without a folder whose name starts with "app-", the machine agent's, and one
# whose name would run a command if a completion expanded it.
home=$tmp/home
sessions=$home/.qel-host/sessions
mkdir -p "$sessions" "$tmp/p/app" "$tmp/q/app"
app=$(cd "$tmp/p/app" && pwd -P)
save() { printf '{"relay":"http://r","code":"c","host_token":"t"%s}' "${2:+,\"dir\":\"$2\"}" >"$sessions/$1.json"; }
save app-default "$app"
save work "$app"
save app-x "$(cd "$tmp/q/app" && pwd -P)"
save app-old ""
save _daemon ""
save 'app-$(touch pwned)' ""

# Completes LINE (its last word is the one being completed; "=" is a word of
# its own, as bash splits it) in FOLDER and prints the candidates, one a line.
complete_line() {
  local folder=$1 line=$2
  (cd "$folder" && HOME=$home XDG_DATA_DIRS=$prefix/share:/usr/share bash --norc --noprofile -c '
    source "$0"
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$1 COMP_POINT=${#1}
    _completion_loader "${COMP_WORDS[0]}"
    registered=$(complete -p "${COMP_WORDS[0]}") || exit 1
    [[ $registered =~ -F\ ([^ ]+) ]] || exit 1
    "${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' "$loader" "$line") | sort
}

# folder | line | the candidates, sorted, separated by spaces
pwned='\$\(touch\ pwned\)'  # offered quoted, as typed on a command line
cases=(
  "$tmp/p/app|qel-host -name |$pwned default old work"
  "$tmp/p/app|qel-host -name =|$pwned default old work"
  "$tmp/p/app|qel-host -name = w|work"
  "$tmp/p/app|qel-host --name w|work"
  "$tmp/p/app|qel-host -name app-d|app-default"
  "$tmp/p/app|qel-host -new |$pwned default old work"
  "$tmp/p/app|qel-host -dir ../../q/app -name |$pwned old x"
  "$tmp/q/app|qel-host -name |$pwned old x"
  "$tmp|qel-host -name |"
  "$tmp/p/app|qel-host work |"
  "$tmp/p/app|qel-host -mode |ask edits full plan"
  "$tmp/p/app|qel-host -lang z|zh zh-TW"
  "$tmp/p/app|qel-host -he|-headless -help"
  "$tmp/p/app|qel b|bash bg-wait bye"
  "$tmp/p/app|qel bash -|-bg -timeout"
  "$tmp/p/app|qel -max-wait |"
  "$tmp/p/app|qel-relayd -tls|-tls-cert -tls-key"
)
for c in "${cases[@]}"; do
  IFS='|' read -r folder line want <<<"$c"
  got=$(complete_line "$folder" "$line" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fail "\"$line\" in ${folder#"$tmp"/}: got \"$got\", want \"$want\""
done
[ -e "$tmp/p/app/pwned" ] && fail "completing ran a command named in a session file"

# Every option that -h names is offered, and for qel every command.
help_words() {  # program: the options (and commands) its -h names
  HOME=$tmp "$prefix/bin/$1" -h 2>&1 | grep -oE '(^|[ [,])-[a-z][a-z-]*' | tr -d ' [,' | sort -u
  [ "$1" = qel ] && HOME=$tmp "$prefix/bin/qel" -h | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p'
  return 0
}
for program in qel-host qel qel-relayd; do
  offered=" $( { complete_line "$tmp" "$program -"; complete_line "$tmp" "$program "; } | tr '\n' ' ')"
  [ "$program" = qel ] && offered+=" $(for command in bash read edit confirm pull-img wait; do
    complete_line "$tmp" "qel $command -"; done | tr '\n' ' ')"
  for word in $(help_words "$program"); do
    [[ $offered == *" $word "* ]] || fail "$program: the completion does not offer $word"
  done
done
finish
