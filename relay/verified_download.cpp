#include "verified_download.h"

namespace qel::relay {
namespace {

constexpr std::string_view kFunctions = R"sh(
# qel_platform: sets platform to this machine's name for downloads (Linux-x86_64).
qel_platform() {
  case "$(uname -s)" in
    Linux) qel_os=Linux ;;
    Darwin) qel_os=Darwin ;;
    *) echo "qel: the relay has no programs for $(uname -s)" >&2; return 1 ;;
  esac
  case "$(uname -m)" in
    x86_64|amd64) qel_arch=x86_64 ;;
    aarch64|arm64) qel_arch=aarch64 ;;
    *) echo "qel: the relay has no programs for $(uname -m)" >&2; return 1 ;;
  esac
  platform="$qel_os-$qel_arch"
}

# qel_manifest: reads $R/version.json into qel_json.
qel_manifest() {
  if ! qel_json=$(curl -fsSL "$R/version.json"); then
    echo "qel: could not read $R/version.json" >&2
    return 1
  fi
}

# qel_digest NAME: prints the digest version.json publishes for NAME, or
# nothing. NAME counts only as a whole key of the "sha256" object, so a file
# whose name differs by a space or holds a brace or comma is never taken for
# it.
qel_digest() {
  printf '%s\n' "$qel_json" | awk -v name="$1" '
    { doc = doc $0 " " }
    END {
      gsub(/[\t\r]/, " ", doc)
      if (!match(doc, /"sha256" *: *[{]/)) exit
      rest = substr(doc, RSTART + RLENGTH)
      key = "\"" name "\""
      pos = 0
      while ((at = index(substr(rest, pos + 1), key)) > 0) {
        at += pos
        head = substr(rest, 1, at - 1)
        sub(/ *$/, "", head)
        before = head == "" ? "{" : substr(head, length(head), 1)
        tail = substr(rest, at + length(key))
        if ((before == "{" || before == ",") && match(tail, /^ *: *"[^"]*"/)) {
          hex = substr(tail, 1, RLENGTH)
          sub(/^ *: *"/, "", hex)
          sub(/"$/, "", hex)
          print hex
          exit
        }
        pos = at
      }
    }'
}

# qel_sha256 FILE: prints its SHA-256 in lowercase hex.
qel_sha256() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d' ' -f1
  else
    echo "qel: found neither sha256sum nor shasum to check the download with" >&2
    return 1
  fi
}

# qel_fetch NAME FILE: downloads $R/dl/NAME to FILE and makes it executable
# only when its SHA-256 is the published one; otherwise removes it.
qel_fetch() {
  qel_want=$(qel_digest "$1")
  if [ -z "$qel_want" ]; then
    echo "qel: $R/version.json publishes no SHA-256 for $1; not using it" >&2
    return 1
  fi
  if ! curl -fsSL -o "$2" "$R/dl/$1"; then
    rm -f "$2"
    echo "qel: could not download $1 from $R/dl/" >&2
    return 1
  fi
  qel_got=$(qel_sha256 "$2") || qel_got=""
  if [ "$qel_want" != "$qel_got" ]; then
    rm -f "$2"
    echo "qel: the downloaded $1 does not match the SHA-256 in $R/version.json; not using it" >&2
    return 1
  fi
  chmod 755 "$2"
}
)sh";

}  // namespace

std::string_view verifiedDownloadFunctions() { return kFunctions; }

}  // namespace qel::relay
