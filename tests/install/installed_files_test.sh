#!/usr/bin/env bash
# cmake --install puts the programs, their manual pages, completions and the
# relay's service under the prefix, and the installed programs run.
source "$(dirname "$0")/lib.sh" "$1"
install_prefix

for file in bin/qel-host bin/qel bin/qel-relayd \
  share/man/man1/qel-host.1.gz share/man/man1/qel.1.gz share/man/man8/qel-relayd.8.gz \
  share/bash-completion/completions/qel-host share/bash-completion/completions/qel \
  share/bash-completion/completions/qel-relayd \
  share/zsh/site-functions/_qel-host share/zsh/site-functions/_qel share/zsh/site-functions/_qel-relayd \
  lib/systemd/system/qel-relayd.service; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

for program in qel-host qel qel-relayd; do
  [ -x "$prefix/bin/$program" ] || { fail "$program is not executable"; continue; }
  got=$(HOME=$tmp "$prefix/bin/$program" -version 2>&1) || fail "$program -version failed: $got"
  [[ $got == "$program "* ]] || fail "$program -version printed: $got"
done

# The service runs the program this install put in place.
unit=$prefix/lib/systemd/system/qel-relayd.service
grep -qx "ExecStart=$prefix/bin/qel-relayd -data /var/lib/qel-relayd \$QEL_RELAYD_OPTIONS" "$unit" ||
  fail "the service does not run $prefix/bin/qel-relayd: $(grep ExecStart "$unit")"
finish
