# usage: zsh -f zsh_complete.zsh FPATH_DIR 'command line to complete'
# Prints the matches zsh's completion adds for the line, one a line: it types
# the line and a tab into an interactive zsh on a pseudo-terminal.
zmodload zsh/zpty || exit 1
out=${TMPDIR:-/tmp}/zcomp.$$
rm -f $out
zpty z zsh -f -i
# Each step waits for the command's output and the next prompt: typed ahead
# of the line editor, keys meet the terminal's own line editing (^U kills).
step() {
  local line
  zpty -w z "$1; print step-\$((1+$2))"
  zpty -r z line "*step-$(( 1 + $2 ))*zpty-prompt>*" || exit 1
}
step "PS1='zpty-prompt> '; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D" 0
step "compadd() { local -a m; builtin compadd -O m \"\$@\"; print -rl -- \$m >>$out; builtin compadd \"\$@\" }" 1
zpty -w -n z "$2"$'\t\C-u'
step "true" 2
zpty -d z
[[ -e $out ]] && sort -u $out
rm -f $out
