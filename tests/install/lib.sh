# Shared by the install tests: a temporary folder removed on exit, failures
# that name the case, and an install of the build into a temporary prefix.
# usage: source lib.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-test.XXXXXX")
trap 'rm -rf --one-file-system "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
  echo "ok"
}

# Installs the build into $tmp/prefix, once.
prefix=$tmp/prefix
install_prefix() {
  [ -d "$prefix" ] && return
  cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; exit 1; }
}

# Skips the test (CTest's SKIP_RETURN_CODE) with a reason.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
