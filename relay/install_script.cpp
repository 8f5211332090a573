/*
 * Builds the install script the relay serves as one shell text: a fixed head, the assignment of
 * the relay's address to R, the download and checking functions, then the body that picks the
 * install folder, fetches each program into a temporary file beside its place and moves them in
 * only after all are fetched. The pieces are joined in this order because the shell runs top to
 * bottom: the body reads R and calls qel_platform, qel_manifest, qel_digest and qel_fetch, so both
 * must already be defined when it runs.
 */
#include "install_script.h"

#include "verified_download.h"

namespace qel::relay {
namespace {

// The head must open the text so its shebang is the script's first line; set -eu makes any failing
// command or unset variable end the script.
constexpr std::string_view kHead = R"sh(#!/bin/sh
# Installs qel-host, and qel when this relay offers it, for this machine:
#   curl -fsSL RELAY/install.sh | sh                      into ~/.local/bin
#   curl -fsSL RELAY/install.sh | sh -s -- --prefix DIR   into DIR/bin (or QEL_PREFIX=DIR)
# Each program is checked against the SHA-256 in RELAY/version.json before it
# is put in place; a program that does not match is not installed.
set -eu
)sh";

// After the assignment of R and the download functions.
constexpr std::string_view kBody = R"sh(
usage() {
  echo "usage: curl -fsSL $R/install.sh | sh -s -- [--prefix DIR]"
  echo "  --prefix DIR  install into DIR/bin (default: \$QEL_PREFIX, else ~/.local)"
}
prefix=${QEL_PREFIX:-${HOME:?}/.local}
while [ $# -gt 0 ]; do
  case $1 in
    --prefix)
      if [ $# -lt 2 ]; then usage >&2; exit 2; fi
      prefix=$2
      shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "qel: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -z "$prefix" ]; then
  echo "qel: the prefix is empty" >&2
  exit 2
fi
case $prefix in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;
esac
bindir="$prefix/bin"

qel_platform || exit 1
qel_manifest || exit 1
if [ -z "$(qel_digest "qel-host-$platform")" ]; then
  echo "qel: the relay at $R offers no qel-host for $platform" >&2
  exit 1
fi
mkdir -p "$bindir"
# Each program waits beside its place until every one is checked, so a
# failure leaves what was installed as it was. mktemp makes each waiting file
# new under a random name: a link someone else planted in the folder at a
# name known in advance is never written through.
host_part= qel_part=
trap 'rm -f ${host_part:+"$host_part"} ${qel_part:+"$qel_part"}' EXIT
trap 'exit 1' HUP INT TERM
host_part=$(mktemp "$bindir/.qel-host.XXXXXXXX") || exit 1
qel_fetch "qel-host-$platform" "$host_part" || exit 1
with_qel=
if [ -n "$(qel_digest "qel-$platform")" ]; then
  qel_part=$(mktemp "$bindir/.qel.XXXXXXXX") || exit 1
  qel_fetch "qel-$platform" "$qel_part" || exit 1
  with_qel=1
fi
# mv would put a program inside a folder standing in its place and call that
# installed; every place is looked at before anything moves.
for place in "$bindir/qel-host" ${with_qel:+"$bindir/qel"}; do
  if [ -d "$place" ]; then
    echo "qel: $place is a folder; not replacing it" >&2
    exit 1
  fi
done
mv -f "$host_part" "$bindir/qel-host"
if [ -n "$with_qel" ]; then
  mv -f "$qel_part" "$bindir/qel"
  echo "Installed qel-host and qel in $bindir"
else
  echo "Installed qel-host in $bindir"
fi
case ":${PATH:-}:" in
  *":$bindir:"*) ;;
  *)
    echo "$bindir is not on your PATH; add it in your shell's profile:"
    echo "  export PATH=\"$bindir:\$PATH\"" ;;
esac
echo "Start it in the folder to share: qel-host -relay $R"
)sh";

}  // namespace

std::string installScriptText(std::string_view relayUrl) {
  std::string out(kHead);
  // Single quotes keep the shell from expanding the address; for example a relayUrl of host:8080
  // gives the line R='host:8080'.
  out += "R='" + std::string(relayUrl) + "'\n";
  out += verifiedDownloadFunctions();
  out += kBody;
  return out;
}

}  // namespace qel::relay
