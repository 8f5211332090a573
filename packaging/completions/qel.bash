# bash completion for qel: its options, its commands and each command's
# options. Paths name files on the host's computer, so none are offered.
_qel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} i command=
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -max-wait) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    [[ $prev == -max-wait ]] && return
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '-v -max-wait -version -h -help' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W 'join wait read write edit bash bg-wait plan confirm pull-img
        context say ping bye help' -- "$cur")
    fi
    return
  fi
  [[ $cur == -* ]] || return
  local options=
  case $command in
    wait | plan | bg-wait) options='-timeout' ;;
    read) options='-offset -limit -force' ;;
    edit) options='-all' ;;
    bash) options='-bg -timeout' ;;
    confirm) options='-timeout -options' ;;
    pull-img) options='-raw -max' ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}

complete -F _qel qel
