# bash completion for qel-relayd: its options and their files and folders.
_qel_relayd() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case ${prev#-} in
    -data | data | -dl | dl) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    -keys | keys | -tls-cert | tls-cert | -tls-key | tls-key)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    -listen | listen | -db | db | -url | url | -poll-hold | poll-hold | -max-connections | max-connections | -header-timeout | header-timeout) return ;;
    -audit | audit) return ;;
    -session-idle | session-idle | -max-sessions | max-sessions | -register-rate | register-rate | -join-rate | join-rate | -trust-proxy | trust-proxy) return ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W '-listen -data -db -keys -tls-cert -tls-key -url -dl -allow-unsigned -poll-hold
    -max-connections -header-timeout -session-idle -max-sessions -register-rate -join-rate -trust-proxy -audit -version -h -help' -- "$cur")
}

complete -F _qel_relayd qel-relayd
