# bash completion for qel-host: its options, the values of -mode, -lang and
# -dir, and for -name (or the name after the options) this folder's saved sessions.

# The saved sessions of a folder, as -list shows them: a session is the
# folder's when its saved "dir" is the folder, or when it saved no folder and
# its name starts with "<folder>-"; that prefix may be left out.
_qel_host_sessions() {
  local dir=$1 folder=${1##*/} file name json quoted
  # The folder as the session files write it inside a JSON string.
  quoted=${dir//\\/\\\\}
  quoted=${quoted//\"/\\\"}
  for file in "${HOME:-.}"/.qel-host/sessions/*.json; do
    [[ -f $file ]] || continue
    name=${file##*/}
    name=${name%.json}
    [[ $name == _* ]] && continue  # the machine agent's own session
    json=
    IFS= read -r -N 65536 json <"$file" 2>/dev/null
    if [[ $json == *'"dir":"'* ]]; then
      [[ $json == *'"dir":"'"$quoted"'"'* ]] || continue
    elif [[ $name != "$folder"-* ]]; then
      continue
    fi
    printf '%s\n' "${name#"$folder"-}"
  done
}

# The folder qel-host would work in: -dir as given on this line, made
# absolute and cleaned as qel-host does, else the current folder.
_qel_host_dir() {
  local i dir= part parts out=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -dir | --dir) [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++)); dir=${COMP_WORDS[i + 1]} ;;
    esac
  done
  [[ $dir == '~'* ]] && dir=$HOME${dir#'~'}
  [[ $dir == /* ]] || dir=$(pwd -P)/$dir
  IFS=/ read -r -a parts <<<"$dir"
  for part in "${parts[@]}"; do
    case $part in
      '' | .) ;;
      ..) ((${#out[@]})) && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  printf '/%s\n' "${out[*]}"
}

# Offers the session names that start with what is typed: the short names
# (folder prefix left out) or, when none fits, the full ones. The names come
# from file names, so they are matched here rather than given to compgen -W,
# which would expand them.
_qel_host_names() {
  local cur=$1 dir folder name names=() full=() quoted
  dir=$(_qel_host_dir)
  folder=${dir##*/}
  mapfile -t names < <(_qel_host_sessions "$dir")
  for name in "${names[@]}"; do
    [[ -e ${HOME:-.}/.qel-host/sessions/$folder-$name.json ]] && full+=("$folder-$name") || full+=("$name")
  done
  for name in "${names[@]}"; do
    [[ $name == "$cur"* ]] && printf -v quoted '%q' "$name" && COMPREPLY+=("$quoted")
  done
  ((${#COMPREPLY[@]})) && return
  for name in "${full[@]}"; do
    [[ $name == "$cur"* ]] && printf -v quoted '%q' "$name" && COMPREPLY+=("$quoted")
  done
}

_qel_host() {
  local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  # bash splits "-name=x" at "=" into three words.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((cword > 1)); then
    prev=${COMP_WORDS[cword - 2]}
  fi
  case $prev in
    -dir | --dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    -mode | --mode) mapfile -t COMPREPLY < <(compgen -W 'plan ask edits full' -- "$cur"); return ;;
    -lang | --lang) mapfile -t COMPREPLY < <(compgen -W 'en zh zh-TW de ja' -- "$cur"); return ;;
    -name | --name) _qel_host_names "$cur"; return ;;
    -relay | --relay | -key | --key | -group | --group) return ;;
  esac
  # One name after the options; nothing after it is read.
  local i word
  for ((i = 1; i < cword; i++)); do
    word=${COMP_WORDS[i]}
    [[ ${COMP_WORDS[i + 1]} == = ]] && ((i += 2)) && continue
    case $word in
      -relay | --relay | -dir | --dir | -name | --name | -key | --key | -mode | --mode | -group | --group | -lang | --lang) ((i++)) ;;
      --) ((i + 1 == cword)) && { _qel_host_names "$cur"; return; } ;;
      -*) ;;
      *) return ;;
    esac
  done
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-relay -dir -new -name -list -all -key -mode -group -headless -daemon -app
      -debug -check -version -no-update -lang -h -help' -- "$cur")
    return
  fi
  _qel_host_names "$cur"
}

complete -F _qel_host qel-host
