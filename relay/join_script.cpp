#include "join_script.h"

#include "verified_download.h"

namespace qel::relay {
namespace {

// After the two assignments of R and C and the download functions. The
// download is checked against the relay's published SHA-256 before it is ever run.
constexpr std::string_view kBody = R"sh(umask 077
mkdir -p .qel
answer=$(curl -fsS -X POST -H 'Content-Type: application/json' --data "{\"code\":\"$C\"}" "$R/v1/agent/join") || {
  echo "qel: could not join session $C at $R" >&2
  exit 1
}
T=$(printf '%s' "$answer" | sed -n 's/.*"agent_token":"\([^"]*\)".*/\1/p')
if [ -z "$T" ]; then
  echo "qel: the relay's answer carries no agent token" >&2
  exit 1
fi
# The token is written only into a file mktemp made new, under a random name
# and readable by us alone: never through a link planted in .qel.
config_part= qel_part=
trap 'rm -f ${config_part:+"$config_part"} ${qel_part:+"$qel_part"}' EXIT
trap 'exit 1' HUP INT TERM
config_part=$(mktemp .qel/config.XXXXXXXX) || exit 1
printf 'relay=%s\ncode=%s\ntoken=%s\n' "$R" "$C" "$T" > "$config_part"
mv -f "$config_part" .qel/config
config_part=

if command -v qel >/dev/null 2>&1; then
  QEL=qel
else
  qel_platform || exit 1
  qel_manifest || exit 1
  mkdir -p .qel/bin
  qel_part=$(mktemp .qel/bin/qel.XXXXXXXX) || exit 1
  qel_fetch "qel-$platform" "$qel_part" || exit 1
  mv -f "$qel_part" .qel/bin/qel
  qel_part=
  QEL="$PWD/.qel/bin/qel"
fi

cat <<GUIDE
Joined session $C. You now work on the user's computer through qel
(run it from this folder or below it; it reads .qel/config):
  $QEL wait [message]          wait for the user's next message
  $QEL read FILE               read a file
  $QEL write FILE < content    write a file
  $QEL edit FILE < blocks      edit a file
  $QEL bash [-bg] 'command'    run a shell command
  $QEL bg-wait [pid]           wait for a background command
  $QEL plan < plan             ask the user to approve a plan
  $QEL confirm [-options 'a|b'] < question
  $QEL pull-img FILE           fetch an image
  $QEL context                 the user's agent instructions and skills
  $QEL say < text              show text to the user
  $QEL bye                     end the session
Start now with: $QEL wait
GUIDE
)sh";

}  // namespace

std::string joinScriptText(std::string_view relayUrl, std::string_view code) {
  std::string out = "#!/bin/sh\n# Joins this folder to a qel session. Written by qel-relayd for one pairing code.\n";
  out += "set -eu\n";
  out += "R='" + std::string(relayUrl) + "'\n";
  out += "C='" + std::string(code) + "'\n";
  out += verifiedDownloadFunctions();
  out += kBody;
  return out;
}

std::string refusalScript(std::string_view message) {
  return "#!/bin/sh\necho 'qel: " + std::string(message) + "' >&2\nexit 1\n";
}

}  // namespace qel::relay
