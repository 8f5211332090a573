// The desktop app's engine (-app): the machine daemon plus a local control API,
// found through ~/.qel-host/app/engine.json and engine.sock.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

class Host;

// Start-up hands over here for -app; it does not return.
[[noreturn]] void runApp(Host& host);

// ~/.qel-host/app, and a file in it.
std::string appDir();
std::string engineFile(const std::string& name);
// ~/.qel-host/app/engine.sock
std::string controlEndpoint();

// Refuses while another engine runs, writes engine.json with a new token and
// opens the control API; the socket's path.
Result<std::string> startControlAPI(Host& host);
// Removes engine.sock and engine.json, ignoring errors.
void cleanupControl();

}  // namespace qel
