// The POSIX sh script that /install.sh answers: it installs qel-host, and qel
// when the relay offers it, for the machine it runs on. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qel::relay {

// REQUIRES: `relayUrl` holds no single quote (the server checks the URL at start-up).
std::string installScriptText(std::string_view relayUrl);

}  // namespace qel::relay
