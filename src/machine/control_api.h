// The app engine's control API: HTTP over the unix-domain socket
// ~/.qel-host/app/engine.sock, every route behind the access token of
// engine.json, served by the bounded server beside it.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

class Host;

// Removes whatever stands at `socketPath`, listens there and serves on a
// background thread for the rest of the process, each connection on a thread
// of its own. `host.eng` must be set.
Status listenControl(Host& host, const std::string& socketPath, const std::string& token);

// Whether something answers HTTP on the socket (an engine that is really running).
bool controlAnswers(const std::string& socketPath);

// Whether `given` (an Authorization header) carries `token`, bare or after
// "Bearer "; compared in constant time.
bool authorized(const std::string& given, const std::string& token);

}  // namespace qel
