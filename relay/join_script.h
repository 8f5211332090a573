// The POSIX sh script that /join/<code> answers: it joins the session, writes
// .qel/config (0600) and makes the qel command available. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qel::relay {

// REQUIRES: `relayUrl` and `code` hold no single quote (the server checks the
// URL at start-up; codes have their own alphabet).
std::string joinScriptText(std::string_view relayUrl, std::string_view code);

// A script that prints "qel: <message>" to standard error and exits 1.
// REQUIRES: `message` holds no single quote.
std::string refusalScript(std::string_view message);

}  // namespace qel::relay
